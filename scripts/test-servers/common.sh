# shellcheck shell=bash
# Shared by the loopback test-server scripts; sourced, never run. The caller
# sets "dir" (the instance folder) before calling any of these.

# A port is free only when no socket at all uses it: a client connection's
# local port blocks a server's bind as much as a listener does.
port_free() {
  ! ss -Htan "sport = :$1" 2>/dev/null | grep -q .
}

# Ports are taken below the kernel's ephemeral range, so that the outgoing
# connections of tests running in parallel never land on a port a server is
# about to bind.
pick_port() {
  local p lo=32768
  read -r lo _ </proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || true
  [ "$lo" -gt 12000 ] || lo=32768
  for _ in $(seq 1 200); do
    p=$(( 10000 + RANDOM % (lo - 10000) ))
    if port_free "$p"; then echo "$p"; return 0; fi
  done
  echo "no free port" >&2
  return 1
}

# A second port, never the same as the first.
pick_other_port() {
  local p
  p=$(pick_port)
  while [ "$p" = "$1" ]; do p=$(pick_port); done
  echo "$p"
}

# stop_pid_file FILE TRIES PAUSE: ends the process named in FILE, waiting up
# to TRIES times PAUSE seconds for SIGTERM before it is killed outright.
stop_pid_file() {
  local file=$1 tries=$2 pause=$3
  if [ -f "$file" ]; then
    local pid
    pid=$(cat "$file")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 "$tries"); do
      kill -0 "$pid" 2>/dev/null || break
      sleep "$pause"
    done
    kill -9 "$pid" 2>/dev/null || true
    rm -f "$file"
  fi
}

# wait_listening PORT...: true once every given port is taken (an empty one
# counts as taken), false after about five seconds.
wait_listening() {
  local p ready
  for _ in $(seq 1 100); do
    ready=1
    for p in "$@"; do
      if [ -n "$p" ] && port_free "$p"; then ready=0; break; fi
    done
    [ "$ready" = 1 ] && return 0
    sleep 0.05
  done
  return 1
}

# start_failed NAME LOG...: the server never listened; show its logs, clean
# up through the caller's "stop" and give up.
start_failed() {
  local name=$1
  shift
  echo "$name did not start:" >&2
  cat "$@" >&2 2>/dev/null || true
  stop
  exit 1
}

# dispatch CMD: the "start|stop DIR" command line every script shares.
dispatch() {
  case "$1" in
    start) start ;;
    stop) stop ;;
    *) echo "usage: $0 start|stop DIR" >&2; exit 2 ;;
  esac
}
