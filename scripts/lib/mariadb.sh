# shellcheck shell=bash
# A private MariaDB server on loopback, for scripts/run and scripts/test.
# Source it after common.sh. Everything lives in the data directory:
#   mysqld.sock, mariadbd.pid, mariadbd.err (server log), app-password (0600).
# The administrator is the invoking OS user over the socket (unix_socket
# authentication); the program logs in as 'velkaran' over TCP.

VK_DB_APP_USER=velkaran

# free_loopback_port [first] [last]: prints a TCP port on 127.0.0.1 that nothing
# listens on. The default range ends below the kernel's ephemeral ports, which
# outgoing connections (and their TIME_WAIT remains) may hold at any moment.
free_loopback_port() {
  local ephemeral_low
  ephemeral_low="$(awk '{ print $1 }' /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)"
  ((ephemeral_low > 12000)) || ephemeral_low=61000
  local first="${1:-10000}" last="${2:-$((ephemeral_low - 1))}" p i
  for ((i = 0; i < 200; i++)); do
    p=$((first + ((RANDOM << 15) | RANDOM) % (last - first + 1)))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      printf '%s\n' "$p"
      return 0
    fi
  done
  vk_die "no free loopback port found in $first-$last"
}

_vk_db_admin() { # _vk_db_admin <datadir> [mariadb args...]: SQL as the administrator
  local dir="$1"; shift
  mariadb --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u "$(id -un)" "$@"
}

# mariadb_running <datadir>: true when the server of that data directory answers.
mariadb_running() {
  local dir="$1" pid
  [[ -f $dir/mariadbd.pid ]] || return 1
  pid="$(<"$dir/mariadbd.pid")"
  [[ $pid =~ ^[0-9]+$ ]] && kill -0 "$pid" 2>/dev/null || return 1
  mariadb-admin --no-defaults --protocol=socket --socket="$dir/mysqld.sock" -u "$(id -un)" \
    ping >/dev/null 2>&1
}

# mariadb_start <datadir> <port>: starts the server unless it already runs, then makes
# sure the schema and the application login exist. The login's password is created
# with the data directory and kept in <datadir>/app-password.
mariadb_start() {
  local dir="$1" port="$2" me
  me="$(id -un)"
  mkdir -p "$dir" && chmod 0700 "$dir"
  dir="$(cd "$dir" && pwd)"

  if ! mariadb_running "$dir"; then
    if [[ ! -d $dir/mysql ]]; then
      mariadb-install-db --no-defaults --user="$me" --datadir="$dir" \
        --auth-root-authentication-method=socket --skip-test-db \
        >"$dir/install-db.log" 2>&1 ||
        { cat "$dir/install-db.log" >&2; vk_die "mariadb-install-db failed in $dir"; }
    fi
    rm -f "$dir/mariadbd.pid"
    local errlog="$dir/mariadbd.err" seen=0 i
    [[ -f $errlog ]] && seen=$(stat -c %s "$errlog")
    # Detached into its own session, so that it outlives scripts/run and its Ctrl-C.
    setsid -f mariadbd --no-defaults --user="$me" --datadir="$dir" \
      --socket="$dir/mysqld.sock" --port="$port" --bind-address=127.0.0.1 \
      --pid-file="$dir/mariadbd.pid" --log-error="$errlog" \
      --skip-name-resolve --innodb-buffer-pool-size=64M --innodb-log-file-size=16M \
      </dev/null >>"$dir/mariadbd.out" 2>&1
    for ((i = 0; i < 600; i++)); do
      mariadb_running "$dir" && break
      if tail -c +$((seen + 1)) "$errlog" 2>/dev/null | grep -q 'Aborting'; then
        tail -c +$((seen + 1)) "$errlog" | tail -n 20 >&2
        vk_die "MariaDB did not start (log: $errlog)"
      fi
      sleep 0.1
    done
    mariadb_running "$dir" || vk_die "MariaDB did not answer within 60 s (log: $dir/mariadbd.err)"
  fi

  local schema="${VK_SCHEMA_SQL:-$VK_REPO_ROOT/sql/schema.sql}"
  if [[ -z $(_vk_db_admin "$dir" -N -e "SHOW TABLES FROM rq48t LIKE 'rq48tdbnew'" 2>/dev/null) ]]; then
    [[ -f $schema ]] || vk_die "table definition not found: $schema"
    _vk_db_admin "$dir" <"$schema" || vk_die "loading $schema failed"
  fi

  local pwfile="$dir/app-password" password
  if [[ ! -s $pwfile ]]; then
    if ! { (umask 077 && od -An -N16 -tx1 /dev/urandom | tr -d ' \n' >"$pwfile.tmp") &&
      mv "$pwfile.tmp" "$pwfile"; }; then
      vk_die "cannot write $pwfile"
    fi
  fi
  chmod 0600 "$pwfile"
  password="$(<"$pwfile")"
  [[ $password =~ ^[0-9a-f]+$ ]] || vk_die "$pwfile holds no valid password; delete it to make a new one"

  local host sql=""
  for host in 127.0.0.1 localhost; do
    sql+="CREATE USER IF NOT EXISTS '$VK_DB_APP_USER'@'$host' IDENTIFIED BY '$password';"
    sql+="ALTER USER '$VK_DB_APP_USER'@'$host' IDENTIFIED BY '$password';"
    sql+="GRANT INSERT, SELECT ON rq48t.* TO '$VK_DB_APP_USER'@'$host';"
  done
  # Through stdin, so that the password never shows in a process list.
  printf '%s\n' "$sql" | _vk_db_admin "$dir" || vk_die "creating the login '$VK_DB_APP_USER' failed"
}

# mariadb_stop <datadir>: stops the server of that data directory (by its pid file).
mariadb_stop() {
  local dir="$1" pid i
  [[ -f $dir/mariadbd.pid ]] || return 0
  pid="$(<"$dir/mariadbd.pid")"
  [[ $pid =~ ^[0-9]+$ ]] || return 0
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  vk_log "MariaDB ($pid) did not stop within 30 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
}
