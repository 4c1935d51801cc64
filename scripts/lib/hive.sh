# shellcheck shell=bash
# Seeding the hive file (the registry editor's export format) from scripts/run.
# Source it after common.sh.

_vk_reg_quote() { # REG_SZ text as the export format writes it
  local s="${1//\\/\\\\}"
  printf '"%s"' "${s//\"/\\\"}"
}

# hive_add_missing <file> <key> name value [name value...]
# Adds the values under HKEY_LOCAL_MACHINE\<key> only when the key holds none of
# them yet; creates the file (0600) when it is missing. Replaces the file through
# a rename, so a reader never sees half of it. Returns 0 when it wrote, 1 when
# the values were there already.
hive_add_missing() {
  local file="$1" key="$2"; shift 2
  local names="" lines="" name value
  while (($# >= 2)); do
    name="$1" value="$2"; shift 2
    names+="$(_vk_reg_quote "$name" | tr '[:upper:]' '[:lower:]')"$'\n'
    lines+="$(_vk_reg_quote "$name")=$(_vk_reg_quote "$value")"$'\n'
  done

  if [[ -e $file ]] && [[ $(head -c 2 "$file" | od -An -tx1 | tr -d ' ') == fffe ]]; then
    vk_log "note: $file is UTF-16 text; add the settings with the program instead"
    return 1
  fi

  local tmp
  tmp="$(mktemp "$file.XXXXXX")" || vk_die "cannot write next to $file" # mode 0600

  local rc=0
  # Texts go through the environment: awk -v would interpret their backslashes.
  if [[ -e $file ]]; then cat "$file"; else printf 'Windows Registry Editor Version 5.00\n'; fi |
    VK_SECTION="[HKEY_LOCAL_MACHINE\\$key]" VK_NAMES="$names" VK_LINES="$lines" awk '
    BEGIN {
      header = ENVIRON["VK_SECTION"]; section = tolower(header); names = ENVIRON["VK_NAMES"]; lines = ENVIRON["VK_LINES"]
      n = split(names, wanted, "\n"); for (i = 1; i <= n; i++) if (wanted[i] != "") want[wanted[i]] = 1
      nl = split(lines, add, "\n")
    }
    { raw[NR] = $0; line = $0; sub(/\r$/, "", line); if (NR == 1 && $0 ~ /\r$/) eol = "\r"
      if (line ~ /^\[/) { inside = (tolower(line) == section); if (inside) at = NR; next }
      if (inside) { eq = index(line, "="); if (eq > 0 && (tolower(substr(line, 1, eq - 1)) in want)) found = 1 }
    }
    END {
      if (found) exit 3
      for (i = 1; i <= NR; i++) {
        print raw[i]
        if (i == at) for (j = 1; j <= nl; j++) if (add[j] != "") print add[j] eol
      }
      if (!at) {
        printf "%s\n%s%s\n", eol, header, eol
        for (j = 1; j <= nl; j++) if (add[j] != "") print add[j] eol
      }
    }' >"$tmp" || rc=$?
  if [[ $rc -ne 0 ]]; then
    rm -f "$tmp"
    [[ $rc -eq 3 ]] && return 1
    vk_die "cannot read $file"
  fi
  if ! { sync "$tmp" && mv -f "$tmp" "$file"; }; then
    rm -f "$tmp"
    vk_die "cannot write $file"
  fi
  return 0
}

# hive_read_value <file> <key> <name>: prints the REG_SZ text, nothing when missing.
hive_read_value() {
  local file="$1" key="$2" name="$3"
  [[ -r $file ]] || return 0
  VK_SECTION="[hkey_local_machine\\$key]" VK_NAME="\"$name\"" awk '
    BEGIN { section = tolower(ENVIRON["VK_SECTION"]); name = tolower(ENVIRON["VK_NAME"]) }
    { line = $0; sub(/\r$/, "", line)
      if (line ~ /^\[/) { inside = (tolower(line) == section); next }
      eq = index(line, "=")
      if (inside && eq > 0 && tolower(substr(line, 1, eq - 1)) == name && substr(line, eq + 1, 1) == "\"") {
        v = substr(line, eq + 2); sub(/"$/, "", v); gsub(/\\"/, "\"", v); gsub(/\\\\/, "\\", v); print v; exit
      }
    }' "$file"
}
