#!/bin/bash
# Throughput of the SFTP transport against OpenSSH's sftp client, both
# talking to the same private sshd on 127.0.0.1, alternated round by round.
#
#   bench/sftp_throughput.sh BUILD_DIR [SIZE_MIB] [ROUNDS]
#
# BUILD_DIR holds bin/sftp_transfer_bench. Prints the wall time of every
# upload and download and the medians. Not for CI: it moves SIZE_MIB
# (default 1024) MiB four times a round.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SIZE_MIB] [ROUNDS]}
size=${2:-1024}
rounds=${3:-3}
here=$(cd "$(dirname "$0")/.." && pwd)
bench="$build/bin/sftp_transfer_bench"
[ -x "$bench" ] || { echo "$bench not built" >&2; exit 2; }

work=$(mktemp -d)
trap '"$here/scripts/test-servers/sshd.sh" stop "$work/server" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
eval "$("$here/scripts/test-servers/sshd.sh" start "$work/server" | grep -E '^SSH_(PORT|USER|KEYS|ROOT)=')"

local_file="$work/data.bin"
head -c "$((size * 1024 * 1024))" /dev/urandom > "$local_file"
remote_file="$SSH_ROOT/data.bin"
ssh_opts=(-q -i "$SSH_KEYS/id_ed25519" -o StrictHostKeyChecking=no
          -o "UserKnownHostsFile=$work/ssh_known_hosts" -P "$SSH_PORT")

now() { date +%s.%N; }
elapsed() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.2f", a - b }'; }

run_openssh() {  # put|get
  local t0
  t0=$(now)
  if [ "$1" = put ]; then
    echo "put $local_file $remote_file.ssh" | sftp "${ssh_opts[@]}" -b - "$SSH_USER@127.0.0.1" >/dev/null
  else
    echo "get $remote_file.ssh $local_file.sshdown" | sftp "${ssh_opts[@]}" -b - "$SSH_USER@127.0.0.1" >/dev/null
  fi
  elapsed "$t0"
}

run_tidewell() {  # BM_SftpUpload|BM_SftpDownload
  local t0
  t0=$(now)
  TW_SFTP_PORT=$SSH_PORT TW_SFTP_USER=$SSH_USER TW_SFTP_KEY="$SSH_KEYS/id_ed25519" \
    TW_SFTP_KNOWN_HOSTS="$work/tw_known_hosts" TW_SFTP_LOCAL="$local_file" \
    TW_SFTP_REMOTE="$remote_file" "$bench" --benchmark_filter="^$1/" >/dev/null 2>&1
  elapsed "$t0"
}

median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A times
for r in $(seq 1 "$rounds"); do
  times[ssh_up]+="$(run_openssh put) "
  times[tw_up]+="$(run_tidewell BM_SftpUpload) "
  times[tw_down]+="$(run_tidewell BM_SftpDownload) "
  times[ssh_down]+="$(run_openssh get) "
  cmp -s "$local_file" "$local_file.down" || { echo "download differs" >&2; exit 1; }
done

echo "size ${size} MiB, ${rounds} rounds (seconds, each includes connecting)"
for k in ssh_up tw_up ssh_down tw_down; do
  m=$(echo "${times[$k]}" | tr ' ' '\n' | grep . | median)
  printf "%-9s %s  median %s\n" "$k" "${times[$k]}" "$m"
  declare "med_$k=$m"
done
awk -v s="$med_ssh_up" -v t="$med_tw_up" 'BEGIN { printf "upload:   Tidewell at %.0f %% of OpenSSH throughput\n", 100 * s / t }'
awk -v s="$med_ssh_down" -v t="$med_tw_down" 'BEGIN { printf "download: Tidewell at %.0f %% of OpenSSH throughput\n", 100 * s / t }'
