# shellcheck shell=bash
# Sourced by scripts/devstack and scripts/cluster: whether a pid file still names its process.
#
# A daemon that was killed leaves its pid file behind, and on a busy machine its pid soon
# belongs to some other process; signalling that one would stop an unrelated program. So a pid
# counts only while its process is no zombie and started no later than the file was written
# (half a second of slack for the clocks' resolution).
alive() {  # pid file -> 0 when the process it names runs
  [[ -f "$1" ]] || return 1
  local pid stat rest fields
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  stat=$(cat "/proc/$pid/stat" 2>/dev/null) || return 1
  rest=${stat##*) }  # the fields after the command name, which may hold spaces
  read -r -a fields <<<"$rest"
  [[ ${fields[0]} != Z ]] || return 1
  awk -v started="${fields[19]}" -v hz="$(getconf CLK_TCK)" -v up="$(cut -d' ' -f1 /proc/uptime)" \
    -v now="$(date +%s.%N)" -v written="$(stat -c %.9Y "$1" 2>/dev/null || echo 0)" \
    'BEGIN { exit !(up - started / hz >= now - written - 0.5) }'
}
