-- Telemetry rows: one per datagram from a known terminal.
-- The server inserts `id`, `AI0`, `AI1` and `Time` as quoted decimal texts;
-- `row_id` is a surrogate key that it never names.

CREATE DATABASE IF NOT EXISTS `rq48t` CHARACTER SET utf8mb4;

CREATE TABLE IF NOT EXISTS `rq48t`.`rq48tdbnew` (
  `row_id` BIGINT UNSIGNED NOT NULL AUTO_INCREMENT,
  `id`     SMALLINT UNSIGNED NOT NULL, -- terminal ID, 0..65535
  `AI0`    INT NOT NULL,               -- first analog reading
  `AI1`    INT NOT NULL,               -- second analog reading
  `Time`   INT NOT NULL,               -- terminal clock, seconds since Unix time 1000000000
  PRIMARY KEY (`row_id`)
) ENGINE=InnoDB;
