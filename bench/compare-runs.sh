#!/bin/bash
# Whole-run comparison of the runner (runnel) with rclone, lftp, curl and
# OpenSSH sftp, all against private servers on 127.0.0.1 in the same run.
# The workloads and targets are described in bench/README.md.
#
#   bench/compare-runs.sh [--quick] [--build DIR] [--no-build] [--reps N]
#                         [--big-reps N] [--workloads 1,2,3,4]
#                         [--protocols ftp,ftps,sftp] [--rtt MS]
#                         [--scale] [--scale-files N,N] [--keep] [--trace]
#
#   --quick       smaller trees and a 128 MiB file (a few minutes)
#   --build DIR   build folder for the Release runner (default build-bench)
#   --no-build    use the runner already built in DIR
#   --reps N      timed repetitions per tool; the best is reported (default 2)
#   --big-reps N  the same for the big file (default 5)
#   --workloads   which workloads to run (default 1,2,3,4; with --rtt 1,3,4)
#   --protocols   which protocols to run (default ftp,ftps,sftp; the big file
#                 is not sent over FTPS)
#   --rtt MS      servers on 127.0.0.2 behind bench/latency_relay on
#                 127.0.0.1, which holds every byte MS/2 ms each way; the
#                 workloads take their sizes for a slow link
#   --scale       instead of workloads 1-4: no-op runs of large trees, the
#                 runner in normal and in memory-saving mode against rclone,
#                 reporting peak memory per file (default protocol ftp)
#   --scale-files the tree sizes for --scale (default 250000,1000000; 100
#                 files a folder)
#   --keep        keep the scratch folder (trees, logs, configuration)
#   --trace       after the timed runs of the no-op workloads, run the runner
#                 once more under "strace -c -f" and once with /debug=1, and
#                 keep both outputs in the scratch folder's logs
#
# Not for CI: a full run moves several GiB over loopback and takes about
# fifteen minutes on two cores, plus the build.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
build="$here/build-bench"
do_build=1
quick=0
reps=2
big_reps=5
workloads=""
protocols=""
rtt=0
scale=0
scale_files="250000,1000000"
keep=0
trace=0
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1 ;;
    --build) build=$(cd "$2" 2>/dev/null && pwd || echo "$2"); shift ;;
    --no-build) do_build=0 ;;
    --reps) reps=$2; shift ;;
    --big-reps) big_reps=$2; shift ;;
    --rtt) rtt=$2; shift ;;
    --scale) scale=1 ;;
    --scale-files) scale_files=$2; shift ;;
    --workloads) workloads=$2; shift ;;
    --protocols) protocols=$2; shift ;;
    --keep) keep=1 ;;
    --trace) trace=1 ;;
    -h | --help) sed -n '2,34p' "$0"; exit 0 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
  shift
done

case "$rtt" in *[!0-9]* | "") echo "--rtt takes whole milliseconds" >&2; exit 2 ;; esac
if [ "$scale" = 1 ]; then
  workloads=${workloads:-5}
  protocols=${protocols:-ftp}
elif [ "$rtt" -gt 0 ]; then
  workloads=${workloads:-1,3,4}
else
  workloads=${workloads:-1,2,3,4}
fi
protocols=${protocols:-ftp,ftps,sftp}

# Workload sizes: folders, files per folder, bytes per file; the big file in
# MiB. Over a slow link every round trip counts, so the trees are smaller.
if [ "$rtt" -gt 0 ] && [ "$quick" = 1 ]; then
  W1_DIRS=20 W1_FILES=50 W2_DIRS=10 W2_FILES=100 W3_DIRS=5 W3_FILES=20 W4_MIB=8
elif [ "$rtt" -gt 0 ]; then
  W1_DIRS=100 W1_FILES=50 W2_DIRS=10 W2_FILES=100 W3_DIRS=10 W3_FILES=50 W4_MIB=50
elif [ "$quick" = 1 ]; then
  W1_DIRS=100 W1_FILES=50 W2_DIRS=10 W2_FILES=100 W3_DIRS=10 W3_FILES=100 W4_MIB=128
else
  W1_DIRS=1000 W1_FILES=50 W2_DIRS=100 W2_FILES=100 W3_DIRS=100 W3_FILES=100 W4_MIB=1024
fi

has() { case ",$2," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }
log() { printf '[%s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() { log "error: $*"; exit 1; }

# ---------------------------------------------------------------- tools ---
need_pkgs=()
command -v lftp >/dev/null || need_pkgs+=(lftp)
command -v rclone >/dev/null || need_pkgs+=(rclone)
command -v curl >/dev/null || need_pkgs+=(curl)
command -v sftp >/dev/null || need_pkgs+=(openssh-client)
[ -x /usr/bin/time ] || need_pkgs+=(time)
if [ ${#need_pkgs[@]} -gt 0 ]; then
  log "installing ${need_pkgs[*]}"
  apt-get install -y "${need_pkgs[@]}" >/dev/null || {
    apt-get update >/dev/null && apt-get install -y "${need_pkgs[@]}" >/dev/null
  } || die "cannot install ${need_pkgs[*]}"
fi
command -v python3 >/dev/null || die "python3 is needed to make the trees"

if [ "$do_build" = 1 ]; then
  log "building runnel and tidewell-profile (Release) in $build"
  # At -O3 gcc 12 reports -Wrestrict false positives inside libstdc++'s
  # string concatenation; such warnings stay visible in the build log but do
  # not stop a measurement (the CI builds are where warnings are enforced).
  # The relay is one of the bench targets; only the named targets are built.
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTW_BENCH=ON \
    -DCMAKE_CXX_FLAGS="-Wno-error=restrict -Wno-error=extra" >/dev/null
  targets=(runnel tidewell-profile)
  [ "$rtt" -gt 0 ] && targets+=(latency_relay)
  cmake --build "$build" --target "${targets[@]}" -j2 >"$build/bench-build.log" 2>&1 ||
    { tail -30 "$build/bench-build.log" >&2; die "build failed (log: $build/bench-build.log)"; }
fi
RUNNEL="$build/bin/runnel"
PROFILE_TOOL="$build/bin/tidewell-profile"
if [ ! -x "$RUNNEL" ] || [ ! -x "$PROFILE_TOOL" ]; then
  die "runnel or tidewell-profile missing in $build/bin"
fi
RELAY="$build/bin/latency_relay"
if [ "$rtt" -gt 0 ] && [ ! -x "$RELAY" ]; then die "latency_relay missing in $build/bin"; fi

# -------------------------------------------------------------- servers ---
work=$(mktemp -d /var/tmp/tw-bench.XXXXXX)
logs="$work/logs"
mkdir -p "$logs"
relay_pid=""
cleanup() {
  if [ -n "$relay_pid" ]; then kill "$relay_pid" 2>/dev/null || true; fi
  "$here/scripts/test-servers/proftpd.sh" stop "$work/ftpd" >/dev/null 2>&1 || true
  "$here/scripts/test-servers/sshd.sh" stop "$work/sshd" >/dev/null 2>&1 || true
  if [ "$keep" = 1 ]; then log "kept $work"; else log "removing $work"; rm -rf "$work"; fi
}
trap cleanup EXIT

# With --rtt the servers listen on 127.0.0.2 and the relay takes their
# ports on 127.0.0.1, where every tool connects: ProFTPD names 127.0.0.1 in
# its PASV answers (EPSV answers carry only the port), and the relay covers
# the whole passive range, so data connections take the delay as well.
server_env=()
[ "$rtt" -gt 0 ] && server_env=(PROFTPD_OPTIONS=relay SSHD_ADDRESS=127.0.0.2)
start_servers() {
  eval "$(env "${server_env[@]}" "$here/scripts/test-servers/proftpd.sh" start "$work/ftpd" |
    grep -E '^(FTP_(PORT|USER|PASS|ROOT)|PASV_(MIN|MAX))=')"
  eval "$(env "${server_env[@]}" "$here/scripts/test-servers/sshd.sh" start "$work/sshd" |
    grep -E '^SSH_(PORT|USER|KEYS|HOST_KEY|ROOT)=')"
}
# start_relay: false when one of its ports is taken on 127.0.0.1. The servers
# chose free ports, but only on 127.0.0.2, and the passive range lies among
# the ports other programs' outgoing connections use.
# shellcheck disable=SC2153  # the ports are set by start_servers
start_relay() {
  "$RELAY" --delay-ms $((rtt / 2)) --map "$FTP_PORT=127.0.0.2:$FTP_PORT" \
    --map "$PASV_MIN-$PASV_MAX=127.0.0.2" --map "$SSH_PORT=127.0.0.2:$SSH_PORT" \
    >"$logs/relay.log" 2>&1 &
  relay_pid=$!
  for _ in $(seq 1 100); do
    kill -0 "$relay_pid" 2>/dev/null || break
    ss -Htln "sport = :$FTP_PORT" | grep -q 127.0.0.1 && ss -Htln "sport = :$SSH_PORT" |
      grep -q 127.0.0.1 && return 0
    sleep 0.05
  done
  relay_pid=""
  return 1
}
start_servers
if [ "$rtt" -gt 0 ]; then
  for try in 1 2 3 4 5; do
    start_relay && break
    log "the relay could not take its ports (try $try): $(cat "$logs/relay.log")"
    [ "$try" = 5 ] && die "no free ports for the relay"
    "$here/scripts/test-servers/proftpd.sh" stop "$work/ftpd" >/dev/null 2>&1 || true
    "$here/scripts/test-servers/sshd.sh" stop "$work/sshd" >/dev/null 2>&1 || true
    start_servers
  done
fi
FTP_CERT="$work/ftpd/cert.pem"
# shellcheck disable=SC2153  # FTP_PORT and the SSH_ values are set by start_servers
SSH_KEY="$SSH_KEYS/id_ed25519" &&
  log "ProFTPD on port $FTP_PORT, sshd on port $SSH_PORT, scratch folder $work"
if [ "$rtt" -gt 0 ]; then
  log "relay on 127.0.0.1 delays each direction by $((rtt / 2)) ms (round trip $rtt ms)"
fi

# Tidewell keeps its profiles, accounts, snapshots and logs here.
export TIDEWELL_CONFIG_DIR="$work/twconfig/"
mkdir -p "$TIDEWELL_CONFIG_DIR"
echo "[127.0.0.1]:$SSH_PORT $(cat "$SSH_HOST_KEY")" >"$TIDEWELL_CONFIG_DIR/known_hosts"
# The test certificate is self-signed: trusted by its fingerprint, as a user
# would after the runner's first prompt.
echo "$(openssl x509 -in "$FTP_CERT" -noout -fingerprint -sha256 | cut -d= -f2) 127.0.0.1" \
  >"$TIDEWELL_CONFIG_DIR/trusted_certificates.txt"

# rclone without a configuration file: the remotes come from the environment.
export RCLONE_CONFIG="$work/rclone.conf"
: >"$RCLONE_CONFIG"
export RCLONE_CONFIG_TWFTP_TYPE=ftp RCLONE_CONFIG_TWFTP_HOST=127.0.0.1
export RCLONE_CONFIG_TWFTP_PORT=$FTP_PORT RCLONE_CONFIG_TWFTP_USER=$FTP_USER
RCLONE_CONFIG_TWFTP_PASS=$(rclone obscure "$FTP_PASS")
export RCLONE_CONFIG_TWFTP_PASS
# FTPS: explicit TLS, data protected. ProFTPD accepts a data connection only
# when it resumes its own control connection's TLS session; rclone keeps one
# session cache for all its connections and hands a data connection whichever
# session came last, so over FTPS it can only work with one connection.
export RCLONE_CONFIG_TWFTPS_TYPE=ftp RCLONE_CONFIG_TWFTPS_HOST=127.0.0.1
export RCLONE_CONFIG_TWFTPS_PORT=$FTP_PORT RCLONE_CONFIG_TWFTPS_USER=$FTP_USER
export RCLONE_CONFIG_TWFTPS_PASS=$RCLONE_CONFIG_TWFTP_PASS
export RCLONE_CONFIG_TWFTPS_EXPLICIT_TLS=true RCLONE_CONFIG_TWFTPS_NO_CHECK_CERTIFICATE=true
export RCLONE_CONFIG_TWFTPS_CONCURRENCY=1
export RCLONE_CONFIG_TWSFTP_TYPE=sftp RCLONE_CONFIG_TWSFTP_HOST=127.0.0.1
export RCLONE_CONFIG_TWSFTP_PORT=$SSH_PORT RCLONE_CONFIG_TWSFTP_USER=$SSH_USER
export RCLONE_CONFIG_TWSFTP_KEY_FILE=$SSH_KEY

export LFTP_PASSWORD=$FTP_PASS
SSH_OPTS=(-i "$SSH_KEY" -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR)

# ----------------------------------------------------------------- trees ---
# make_tree DIR FOLDERS FILES BYTES: FOLDERS folders of FILES files each.
# Every file and folder gets the same whole-second time, so that copies made
# with "cp -a" are in step for every tool's time comparison.
make_tree() {
  python3 - "$@" <<'PY'
import os, sys
root, dirs, files, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
stamp = 1767225600  # 2026-01-01 00:00:00 UTC
block = os.urandom(size) if size > 1 else b"x" * size
for d in range(dirs):
    folder = os.path.join(root, "d%04d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(files):
        path = os.path.join(folder, "f%05d.dat" % f)
        with open(path, "wb") as out:
            out.write(block)
        os.utime(path, (stamp, stamp))
    os.utime(folder, (stamp, stamp))
os.utime(root, (stamp, stamp))
PY
}

count_files() { find "$1" -type f 2>/dev/null | wc -l; }
sum_bytes() { find "$1" -type f -printf '%s\n' 2>/dev/null | awk '{s += $1} END {print s + 0}'; }

# Where a protocol's remote folder NAME lies on disk, and how clients name it.
remote_disk() { if [ "$1" = sftp ]; then echo "$SSH_ROOT/$2"; else echo "$FTP_ROOT/$2"; fi; }
remote_path() { if [ "$1" = sftp ]; then echo "$SSH_ROOT/$2"; else echo "/$2"; fi; }

# ----------------------------------------------------------------- tools ---
# Each runner prints nothing; its output goes to the log named by $run_log.
# timed LOG CMD...: runs CMD, leaves "seconds maxrss_kb exit_code cpu_seconds"
# in $timing (CPU: user and system time of the tool itself, not the server's;
# on a busy machine it varies less than the wall clock).
timed() {
  local out=$1
  shift
  local rc=0 secs rss user sys
  # ProFTPD's listener pauses (up to 200 ms each) while it reaps the
  # sessions that just ended, so a run started right after another tool's
  # waits for its greeting by an amount that depends on how many
  # connections the previous tool used. Every tool meets a settled server.
  sleep 1
  /usr/bin/time -f '%e %M %U %S' -o "$out.time" "$@" >"$out" 2>&1 || rc=$?
  read -r secs rss user sys <<<"$(tail -1 "$out.time")"
  timing="$secs $rss $rc $(awk -v u="$user" -v s="$sys" 'BEGIN { printf "%.2f", u + s }')"
}

# new_profile NAME PROTO LOCAL REMOTE_NAME: prints the new profile's ID.
new_profile() {
  local name=$1 proto=$2 local_dir=$3 remote
  remote=$(remote_path "$proto" "$4")
  if [ "$proto" != sftp ]; then
    TIDEWELL_SITE_PASSWORD=$FTP_PASS "$PROFILE_TOOL" --new "$name" --local "$local_dir" \
      --remote "$remote" --host 127.0.0.1 --port "$FTP_PORT" --user "$FTP_USER" \
      --protocol "$proto" --method upload --threads 4
  else
    "$PROFILE_TOOL" --new "$name" --local "$local_dir" --remote "$remote" --host 127.0.0.1 \
      --port "$SSH_PORT" --user "$SSH_USER" --protocol sftp --method upload --threads 4 \
      --key "$SSH_KEY"
  fi
}

run_tidewell() {  # LOG ID
  timed "$1" "$RUNNEL" "/id=$2" /type=3 /debug=0 /ent=0
}

run_rclone() {  # LOG PROTO LOCAL REMOTE_NAME
  local extra=()
  [ "$2" = sftp ] && extra=(--sftp-disable-hashcheck)
  case $2 in
    ftp) timed "$1" rclone sync --transfers 4 "$3" "twftp:$4" ;;
    ftps) timed "$1" rclone sync --transfers 4 "$3" "twftps:$4" ;;
    sftp) timed "$1" rclone sync --transfers 4 "${extra[@]}" "$3" "twsftp:$SSH_ROOT/$4" ;;
  esac
}

run_lftp() {  # LOG PROTO LOCAL REMOTE_NAME MIRROR_OPTIONS...
  local log=$1 proto=$2 local_dir=$3 remote
  remote=$(remote_path "$proto" "$4")
  shift 4
  local cmd="set cmd:fail-exit yes; set net:max-retries 2; set net:timeout 30;"
  if [ "$proto" = ftp ]; then
    # Plain FTP as the others use; lftp would otherwise switch to TLS.
    cmd+=" set ftp:ssl-allow no; mirror -R $* '$local_dir' '$remote'; quit"
    timed "$log" lftp --env-password -u "$FTP_USER" -p "$FTP_PORT" -e "$cmd" ftp://127.0.0.1
  elif [ "$proto" = ftps ]; then
    # Explicit TLS on both channels, the test certificate as the only CA.
    cmd+=" set ftp:ssl-force yes; set ftp:ssl-protect-data yes; set ftp:ssl-protect-list yes;"
    cmd+=" set ssl:ca-file '$FTP_CERT'; set ssl:check-hostname no;"
    cmd+=" mirror -R $* '$local_dir' '$remote'; quit"
    timed "$log" lftp --env-password -u "$FTP_USER" -p "$FTP_PORT" -e "$cmd" ftp://127.0.0.1
  else
    cmd+=" set sftp:connect-program 'ssh -a -x ${SSH_OPTS[*]}';"
    cmd+=" mirror -R $* '$local_dir' '$remote'; quit"
    timed "$log" lftp -u "$SSH_USER," -p "$SSH_PORT" -e "$cmd" sftp://127.0.0.1
  fi
}

run_curl() {  # LOG FILE REMOTE_NAME
  timed "$1" curl -sS --ftp-create-dirs --user "$FTP_USER:$FTP_PASS" -T "$2" \
    "ftp://127.0.0.1:$FTP_PORT/$3/$(basename "$2")"
}

run_sftp() {  # LOG FILE REMOTE_NAME
  printf 'put %s %s/\n' "$2" "$(remote_path sftp "$3")" >"$1.batch"
  timed "$1" sftp -q "${SSH_OPTS[@]}" -P "$SSH_PORT" -b "$1.batch" "$SSH_USER@127.0.0.1"
}

# ---------------------------------------------------------------- results ---
# Trees stay until the end: deleting tens of thousands of files between
# measurements takes minutes on a busy disk and would slow the runs after it.

# One line per measurement: workload protocol tool seconds maxrss_kb verdict cpu
results="$work/results.txt"
: >"$results"
record() { echo "$*" >>"$results"; }

# best WORKLOAD PROTO TOOL: the lowest seconds recorded, or "-".
best() {
  awk -v w="$1" -v p="$2" -v t="$3" '$1 == w && $2 == p && $3 == t && $6 == "ok" {
      if (b == "" || $4 < b) b = $4 } END { print (b == "" ? "-" : b) }' "$results"
}
peak_rss() {
  awk -v w="$1" -v p="$2" -v t="$3" '$1 == w && $2 == p && $3 == t && $5 > m { m = $5 }
      END { print m + 0 }' "$results"
}

# long_run W PROTO TOOL: true when a run of TOOL took over $LONG_RUN seconds;
# such a tool is not repeated, since at that length a second run cannot
# change a verdict and would only stretch the whole comparison.
LONG_RUN=120
long_run() {
  awk -v w="$1" -v p="$2" -v t="$3" -v l="$LONG_RUN" '$1 == w && $2 == p && $3 == t && $4 > l { f = 1 }
      END { exit !f }' "$results"
}

# check_run W PROTO TOOL LOG: records the timing of the run that just ended,
# with "ok" only when it exited 0 and did what the workload expects.
check_run() {
  local w=$1 proto=$2 tool=$3 log=$4 verdict=$5
  local secs rss rc cpu
  read -r secs rss rc cpu <<<"$timing"
  if [ "$rc" != 0 ]; then verdict="exit$rc"; fi
  record "$w $proto $tool $secs $rss $verdict $cpu"
  log "  w$w $proto $tool: ${secs}s, CPU ${cpu}s, max RSS $((rss / 1024)) MiB, $verdict"
  if [ "$verdict" != ok ]; then log "    see $log"; tail -5 "$log" >&2 || true; fi
}

# ---------------------------------------------------------- no-op runs ---
# A second run over a tree already in step: every tool first brings its own
# remote copy in step (untimed; for the runner this leaves its snapshot),
# then is timed REPS times, tools alternating. A run that rewrites or touches
# any remote file does not count. "tidewell-saving" is the runner with the
# profile's memory-saving mode on.
noop_workload() {  # W DIRS FILES [TOOLS]
  local w=$1 dirs=$2 files=$3 tools=${4:-tidewell rclone lftp}
  local src="$work/w$w/local" proto tool r n
  local -A ids=()
  log "workload $w: no-op second run, $((dirs * files)) one-byte files in $dirs folders"
  make_tree "$src" "$dirs" "$files" 1
  n=$(count_files "$src")
  for proto in ${protocols//,/ }; do
    for tool in $tools; do
      local dst
      dst=$(remote_disk "$proto" "w$w/$proto-$tool")
      mkdir -p "$dst"
      cp -a "$src/." "$dst/"
    done
    # The runner's first run, untimed, stores its snapshot. The peers keep no
    # state between runs, so their first run over the copy is already a
    # second run.
    for tool in $tools; do
      case $tool in tidewell*) ;; *) continue ;; esac
      ids[$tool]=$(new_profile "noop-w$w-$proto-$tool" "$proto" "$src" "w$w/$proto-$tool")
      if [ "$tool" = tidewell-saving ]; then
        "$PROFILE_TOOL" --set "noop-w$w-$proto-$tool" SavingMemory=1 >/dev/null
      fi
      run_tidewell "$logs/w$w-$proto-$tool-first.log" "${ids[$tool]}"
      log "  w$w $proto $tool first run: $(cut -d' ' -f1 <<<"$timing")s, exit $(cut -d' ' -f3 <<<"$timing")"
    done
    for r in $(seq 1 "$reps"); do
      for tool in $tools; do
        long_run "$w" "$proto" "$tool" && continue
        local lg="$logs/w$w-$proto-$tool-$r.log" stamp="$work/stamp" dst touched
        dst=$(remote_disk "$proto" "w$w/$proto-$tool")
        touch "$stamp"
        sleep 0.05
        case $tool in
          tidewell*) run_tidewell "$lg" "${ids[$tool]}" ;;
          rclone) run_rclone "$lg" "$proto" "$src" "w$w/$proto-$tool" ;;
          lftp) run_lftp "$lg" "$proto" "$src" "w$w/$proto-$tool" --only-newer --parallel=4 ;;
        esac
        touched=$(find "$dst" -type f -cnewer "$stamp" | wc -l)
        local verdict=ok
        [ "$touched" = 0 ] || verdict="touched$touched"
        [ "$(count_files "$dst")" = "$n" ] || verdict="incomplete"
        check_run "$w" "$proto" "$tool" "$lg" "$verdict"
      done
    done
    local id=${ids[tidewell]:-}
    if [ "$trace" = 1 ] && [ -n "$id" ]; then
      log "  tracing a no-op run of the runner"
      strace -c -f -o "$logs/w$w-$proto-tidewell-strace.txt" "$RUNNEL" "/id=$id" /type=3 /debug=0 \
        /ent=0 >"$logs/w$w-$proto-tidewell-strace.log" 2>&1 || true
      mkdir -p "$TIDEWELL_CONFIG_DIR/Debug"
      : >"$TIDEWELL_CONFIG_DIR/Debug/Debug.txt"
      timed "$logs/w$w-$proto-tidewell-debug.log" "$RUNNEL" "/id=$id" /type=3 /debug=1 /ent=0
      mv "$TIDEWELL_CONFIG_DIR/Debug" "$logs/w$w-$proto-tidewell-Debug"
      log "  debug run: $(cut -d' ' -f1 <<<"$timing")s; transcripts in $logs/w$w-$proto-tidewell-Debug"
    fi
  done
}

# ------------------------------------------------------ first upload ---
# Every repetition uploads into a fresh remote folder (and, for the runner,
# with a fresh profile, so that no snapshot exists).
first_upload_workload() {  # W DIRS FILES BYTES
  local w=$1 dirs=$2 files=$3 bytes=$4
  local src="$work/w$w/local" proto tool r n size
  log "workload $w: first upload of $((dirs * files)) files of $bytes bytes in $dirs folders"
  make_tree "$src" "$dirs" "$files" "$bytes"
  n=$(count_files "$src")
  size=$(sum_bytes "$src")
  for proto in ${protocols//,/ }; do
    for r in $(seq 1 "$reps"); do
      for tool in tidewell lftp; do
        long_run "$w" "$proto" "$tool" && continue
        local name="w$w/$proto-$tool-$r" lg="$logs/w$w-$proto-$tool-$r.log" dst verdict=ok
        dst=$(remote_disk "$proto" "$name")
        mkdir -p "$(dirname "$dst")"
        if [ "$tool" = tidewell ]; then
          local id
          id=$(new_profile "upload-w$w-$proto-$r" "$proto" "$src" "$name")
          run_tidewell "$lg" "$id"
        else
          run_lftp "$lg" "$proto" "$src" "$name" --parallel=4
        fi
        if [ "$(count_files "$dst")" != "$n" ] || [ "$(sum_bytes "$dst")" != "$size" ]; then
          verdict="incomplete($(count_files "$dst")/$n)"
        fi
        check_run "$w" "$proto" "$tool" "$lg" "$verdict"
      done
    done
  done
}

# ---------------------------------------------------------- big file ---
big_file_workload() {  # W MIB
  local w=$1 mib=$2
  local src="$work/w$w/local" proto tool r
  log "workload $w: upload of one $mib MiB file"
  mkdir -p "$src"
  head -c "$((mib * 1048576))" /dev/urandom >"$src/big.bin"
  for proto in ${protocols//,/ }; do
    [ "$proto" = ftps ] && continue
    local peer=curl
    [ "$proto" = sftp ] && peer=sftp
    for r in $(seq 1 "$big_reps"); do
      for tool in tidewell "$peer"; do
        long_run "$w" "$proto" "$tool" && continue
        local name="w$w/$proto-$tool-$r" lg="$logs/w$w-$proto-$tool-$r.log" dst verdict=ok
        dst=$(remote_disk "$proto" "$name")
        mkdir -p "$dst"
        case $tool in
          tidewell)
            local id
            id=$(new_profile "big-w$w-$proto-$r" "$proto" "$src" "$name")
            run_tidewell "$lg" "$id"
            ;;
          curl) run_curl "$lg" "$src/big.bin" "$name" ;;
          sftp) run_sftp "$lg" "$src/big.bin" "$name" ;;
        esac
        if [ "$r" = 1 ]; then
          cmp -s "$src/big.bin" "$dst/big.bin" || verdict=differs
        elif [ "$(stat -c %s "$dst/big.bin" 2>/dev/null)" != "$((mib * 1048576))" ]; then
          verdict=incomplete
        fi
        check_run "$w" "$proto" "$tool" "$lg" "$verdict"
        rm -rf "$dst"
      done
    done
  done
  rm -rf "$src"
}

started=$(date +%s)
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
has 1 "$workloads" && noop_workload 1 "$W1_DIRS" "$W1_FILES"
has 2 "$workloads" && noop_workload 2 "$W2_DIRS" "$W2_FILES"
has 3 "$workloads" && first_upload_workload 3 "$W3_DIRS" "$W3_FILES" 4096
has 4 "$workloads" && big_file_workload 4 "$W4_MIB"
if has 5 "$workloads"; then
  for n in ${scale_files//,/ }; do
    noop_workload "s$n" $(((n + 99) / 100)) $((n < 100 ? n : 100)) "tidewell tidewell-saving rclone"
    # A million files four times over would fill most disks' inode tables.
    [ "$keep" = 1 ] || rm -rf "$work/ws$n" "$FTP_ROOT/ws$n" "$SSH_ROOT/ws$n"
  done
fi

# ----------------------------------------------------------------- table ---
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-" || b == 0) print "-"; else printf "%.2f", a / b }'; }
verdict() {  # RATIO OP TARGET
  awk -v r="$1" -v op="$2" -v t="$3" 'BEGIN {
      if (r == "-") { print "n/a"; exit }
      ok = (op == "le") ? (r <= t) : (r >= t); print ok ? "PASS" : "FAIL" }'
}
faster() {  # A B: the lower of two times, "-" counting as missing
  awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-") print b; else if (b == "-") print a;
      else print (a < b ? a : b) }'
}

# The large trees: time, and peak memory as a whole and per file.
print_scale_table() {
  printf '%-16s %-5s %-16s %9s %9s %11s\n' files proto tool seconds 'RSS MiB' 'bytes/file'
  for n in ${scale_files//,/ }; do
    for proto in ${protocols//,/ }; do
      for tool in tidewell tidewell-saving rclone; do
        local secs kb
        secs=$(best "s$n" "$proto" "$tool")
        kb=$(peak_rss "s$n" "$proto" "$tool")
        printf '%-16s %-5s %-16s %9s %9d %11d\n' "$n no-op" "$proto" "$tool" "$secs" $((kb / 1024)) \
          $((kb * 1024 / n))
      done
    done
  done
  echo "bytes/file = the highest peak resident memory of the timed runs / files in the tree."
}

print_table() {
printf 'Tidewell runner against peers, best of %s (big file: %s), seconds (wall clock)%s%s\n' \
  "$reps" "$big_reps" "$(if [ "$quick" = 1 ]; then echo ', QUICK sizes'; fi)" \
  "$(if [ "$rtt" -gt 0 ]; then echo ", round trip $rtt ms through the relay"; fi)"
if has 5 "$workloads"; then print_scale_table; echo; fi
if has 1 "$workloads" || has 2 "$workloads" || has 3 "$workloads" || has 4 "$workloads"; then
  printf '%-30s %-5s %9s %9s %9s %9s %7s %-8s %s\n' workload proto tidewell rclone lftp curl/sftp ratio \
    target result
fi
for proto in ${protocols//,/ }; do
  if has 1 "$workloads" || has 2 "$workloads"; then
    for w in 1 2; do
      has "$w" "$workloads" || continue
      local_n=$([ "$w" = 1 ] && echo $((W1_DIRS * W1_FILES)) || echo $((W2_DIRS * W2_FILES)))
      target=$([ "$w" = 1 ] && echo 0.75 || echo 0.60)
      tw=$(best "$w" "$proto" tidewell)
      rc=$(best "$w" "$proto" rclone)
      lf=$(best "$w" "$proto" lftp)
      ra=$(ratio "$tw" "$(faster "$rc" "$lf")")
      printf '%-30s %-5s %9s %9s %9s %9s %7s %-8s %s\n' "$w no-op, $local_n files" "$proto" "$tw" "$rc" "$lf" - \
        "$ra" "<= $target" "$(verdict "$ra" le "$target")"
    done
  fi
  if has 3 "$workloads"; then
    tw=$(best 3 "$proto" tidewell)
    lf=$(best 3 "$proto" lftp)
    ra=$(ratio "$tw" "$lf")
    printf '%-30s %-5s %9s %9s %9s %9s %7s %-8s %s\n' "3 first upload, $((W3_DIRS * W3_FILES)) x 4 KiB" \
      "$proto" "$tw" - "$lf" - "$ra" "<= 0.80" "$(verdict "$ra" le 0.80)"
  fi
  if has 4 "$workloads" && [ "$proto" != ftps ]; then
    peer=curl target=0.90
    [ "$proto" = sftp ] && peer=sftp target=0.80
    tw=$(best 4 "$proto" tidewell)
    pe=$(best 4 "$proto" "$peer")
    ra=$(ratio "$pe" "$tw")  # throughput ratio: the peer's time over ours
    printf '%-30s %-5s %9s %9s %9s %9s %7s %-8s %s\n' "4 upload $W4_MIB MiB (thrpt)" "$proto" "$tw" - - "$pe" \
      "$ra" ">= $target" "$(verdict "$ra" ge "$target")"
  fi
done
if has 1 "$workloads"; then
  for proto in ${protocols//,/ }; do
    kb=$(peak_rss 1 "$proto" tidewell)
    printf 'peak memory, workload 1 no-op over %-4s: tidewell %d MiB (target < 50 MiB: %s); rclone %d MiB, lftp %d MiB\n' \
      "$proto" $((kb / 1024)) "$([ "$kb" -gt 0 ] && [ "$kb" -lt 51200 ] && echo PASS || echo FAIL)" \
      $(($(peak_rss 1 "$proto" rclone) / 1024)) $(($(peak_rss 1 "$proto" lftp) / 1024))
  done
fi
if has 1 "$workloads" || has 2 "$workloads" || has 3 "$workloads" || has 4 "$workloads"; then
  echo "ratio: no-op and first upload = Tidewell's time / the faster peer's; big file = Tidewell's throughput / the peer's."
fi
echo "A '-' means no valid run (failed, incomplete or rewrote files): see the log lines above."
echo "Total $(($(date +%s) - started)) s on $(nproc) cores; load average $load_before at the start, $load_after at the end."
echo
echo "Every timed run (workload protocol tool seconds max_rss_kb verdict cpu_seconds):"
cat "$results"
}

load_after=$(cut -d' ' -f1-3 /proc/loadavg)
report="$build/compare-runs-$(date +%Y%m%d-%H%M%S).txt"
echo
print_table | tee "$report"
log "table and measurements saved in $report"
