#!/bin/bash
# Times one file (default 1 GiB) up and down over loopback FTP: the FTP
# component (bench binary ftp_transfer_bench) against curl on the same
# private ProFTPD, in the same run.
#   bench/ftp_transfer_bench.sh BUILD_DIR [SIZE_MIB]
set -euo pipefail
build=${1:?build folder}
mib=${2:-1024}
here=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap '"$here/scripts/test-servers/proftpd.sh" stop "$work/server"; rm -rf "$work"' EXIT
eval "$("$here/scripts/test-servers/proftpd.sh" start "$work/server")"
export FTP_PORT FTP_USER FTP_PASS
export BENCH_FILE="$work/bench.bin"
head -c $((mib * 1048576)) /dev/urandom > "$BENCH_FILE"
cp "$BENCH_FILE" "$FTP_ROOT/bench.bin"

t() { local s e; s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N); echo "$e - $s" | bc; }
for i in 1 2 3; do
  echo "curl upload   $(t curl -s -T "$BENCH_FILE" --user "$FTP_USER:$FTP_PASS" "ftp://127.0.0.1:$FTP_PORT/curl_up.bin") s"
  echo "curl download $(t curl -s -o "$work/curl.down" --user "$FTP_USER:$FTP_PASS" "ftp://127.0.0.1:$FTP_PORT/bench.bin") s"
done
"$build/bin/ftp_transfer_bench"
