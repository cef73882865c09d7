#!/bin/bash
# A private vsftpd on 127.0.0.1 for the network tests, deployed the way
# people run it: a real local account logs on, chrooted into a folder it
# owns, so file permissions apply to what the client does.
#
#   vsftpd.sh fetch        puts the vsftpd binary into the cache folder (see
#                          below) when it is not there yet; start does the same
#   vsftpd.sh start DIR    starts it with everything under DIR (created when
#                          missing) and prints KEY=VALUE lines:
#                          FTP_HOST, FTP_PORT, FTPS_IMPLICIT_PORT, FTP_USER,
#                          FTP_PASS, FTP_ROOT (the account's home folder and
#                          chroot), FTP_UID, FTP_GID (the account's ids, for
#                          files put into FTP_ROOT from outside), PASV_MIN,
#                          PASV_MAX
#   vsftpd.sh stop DIR     stops the instance started in DIR and removes its
#                          account and PAM file
#   vsftpd.sh resume DIR   starts a stopped instance again on the same ports
#                          with the same account
#
# Runs only as root (vsftpd drops to the account itself). vsftpd conflicts
# with ProFTPD as a Debian package, so it is never installed: the package
# (and any of its libraries missing on the machine) is downloaded with
# "apt-get download" into VSFTPD_CACHE (default ~/.cache/tidewell/vsftpd-deb),
# unpacked there and run from there. VSFTPD, when set, names a binary to use
# instead.
#
# What the server offers is vsftpd's own: LIST only (no MLSD), MDTM (which
# also sets times), SIZE, no MFMT, no checksums. Plain FTP and explicit FTPS
# (AUTH TLS) on FTP_PORT, implicit FTPS on FTPS_IMPLICIT_PORT; the data
# connection must resume the control connection's TLS session.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] || { echo "usage: $0 fetch | start|stop|resume DIR" >&2; exit 2; }

CACHE=${VSFTPD_CACHE:-$HOME/.cache/tidewell/vsftpd-deb}
VSFTPD=${VSFTPD:-$CACHE/usr/sbin/vsftpd}
# The package's run-time libraries; those a standard Debian 12 lacks are
# unpacked into the cache beside the binary.
LIBS=(libwrap0 libcap2 libpam0g libssl3)

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

fetch() {
  [ -x "$VSFTPD" ] && return 0
  mkdir -p "$CACHE"
  (
    # Test programs started together fetch once.
    flock 9
    [ -x "$VSFTPD" ] && exit 0
    local want=(vsftpd) p
    for p in "${LIBS[@]}"; do
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || want+=("$p")
    done
    cd "$CACHE"
    rm -f ./*.deb
    # apt writes as the _apt user where it can; the cache may not be
    # reachable for it, which is only a warning.
    if ! apt-get download "${want[@]}" >download.log 2>&1; then
      apt-get update -qq >>download.log 2>&1 || true
      apt-get download "${want[@]}" >>download.log 2>&1 || { cat download.log >&2; exit 1; }
    fi
    for p in ./*.deb; do dpkg-deb -x "$p" "$CACHE"; done
    rm -f ./*.deb
  ) 9>"$CACHE.lock"
  [ -x "$VSFTPD" ] || { echo "vsftpd could not be fetched into $CACHE" >&2; return 1; }
}

run_vsftpd() {
  local conf=$1 out=$2
  LD_LIBRARY_PATH="$CACHE/lib/x86_64-linux-gnu:$CACHE/usr/lib/x86_64-linux-gnu${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}" \
    setsid "$VSFTPD" "$conf" >"$out" 2>&1 &
  echo $! >"$conf.pid"
}

pam_file() { echo "/etc/pam.d/$1"; }

# remove_account NAME: the account and its PAM file; only names this script
# makes.
remove_account() {
  case "$1" in
    twvsftpd[0-9]*) ;;
    *) return 0 ;;
  esac
  for _ in 1 2 3 4 5; do
    userdel "$1" >/dev/null 2>&1 && break
    getent passwd "$1" >/dev/null || break
    sleep 0.2  # another instance holds the password file's lock
  done
  rm -f "$(pam_file "$1")"
}

# Accounts of earlier runs killed before "stop": their instance's vsftpd is
# gone. One younger than ten minutes may belong to an instance starting now.
remove_stale_accounts() {
  local name home pid
  getent passwd | awk -F: '$1 ~ /^twvsftpd[0-9]+$/ { print $1 " " $6 }' | while read -r name home; do
    [ -n "$(find "$home" -maxdepth 0 -mmin -10 2>/dev/null)" ] && continue
    pid=$(cat "$(dirname "$home")/vsftpd.conf.pid" 2>/dev/null || true)
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then remove_account "$name"; fi
  done
}

# make_account [NAME PASS UID]: an account owning DIR/root, named uniquely
# so that test programs running at once never share one; with arguments,
# the one an earlier "stop" removed, again with the same name and ids.
make_account() {
  local name=${1:-} pass=${2:-} uid=${3:-}
  if [ -z "$name" ]; then
    name="twvsftpd$(( 10000 + RANDOM % 89999 ))"
    while getent passwd "$name" >/dev/null; do name="twvsftpd$(( 10000 + RANDOM % 89999 ))"; done
    pass="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  fi
  echo "$name" >"$dir/account"
  echo "$pass" >"$dir/password"
  chmod 600 "$dir/password"
  # useradd and chpasswd give up at once while another instance holds the
  # password file's lock.
  local ok=0
  for _ in 1 2 3 4 5; do
    if useradd -M -d "$dir/root" -s /bin/sh ${uid:+-u "$uid"} "$name" >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.2
  done
  [ "$ok" = 1 ] || { echo "useradd failed for $name" >&2; return 1; }
  ok=0
  for _ in 1 2 3 4 5; do
    if echo "$name:$pass" | chpasswd >/dev/null 2>&1; then ok=1; break; fi
    sleep 0.2
  done
  [ "$ok" = 1 ] || { echo "chpasswd failed for $name" >&2; return 1; }
  id -u "$name" >"$dir/uid"
  printf 'auth required pam_unix.so\naccount required pam_unix.so\n' >"$(pam_file "$name")"
}

stop_servers() {
  local f pid
  for f in "$dir/vsftpd.conf.pid" "$dir/vsftpd-implicit.conf.pid"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    # The listener and every session it forked share its process group.
    kill -TERM -- "-$pid" 2>/dev/null || true
    # The script that started it is gone, so an ended listener may stay a
    # zombie until someone reaps it: that counts as ended.
    for _ in $(seq 1 50); do
      case "$(ps -o stat= -p "$pid" 2>/dev/null)" in
        "" | Z*) break ;;
      esac
      sleep 0.05
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    rm -f "$f"
  done
}

stop() {
  stop_servers
  # The account's name, password and ids stay in DIR for "resume".
  [ -f "$dir/account" ] && remove_account "$(cat "$dir/account")"
  return 0
}

print_keys() {
  local name=$1
  echo "FTP_HOST=127.0.0.1"
  echo "FTP_PORT=$(sed -n 's/^listen_port=//p' "$dir/vsftpd.conf")"
  echo "FTPS_IMPLICIT_PORT=$(sed -n 's/^listen_port=//p' "$dir/vsftpd-implicit.conf")"
  echo "FTP_USER=$name"
  echo "FTP_PASS=$(cat "$dir/password")"
  echo "FTP_ROOT=$dir/root"
  echo "FTP_UID=$(id -u "$name")"
  echo "FTP_GID=$(id -g "$name")"
  echo "PASV_MIN=$(sed -n 's/^pasv_min_port=//p' "$dir/vsftpd.conf")"
  echo "PASV_MAX=$(sed -n 's/^pasv_max_port=//p' "$dir/vsftpd.conf")"
}

launch() {
  run_vsftpd "$dir/vsftpd.conf" "$dir/vsftpd.out"
  run_vsftpd "$dir/vsftpd-implicit.conf" "$dir/vsftpd-implicit.out"
  wait_listening "$(sed -n 's/^listen_port=//p' "$dir/vsftpd.conf")" \
    "$(sed -n 's/^listen_port=//p' "$dir/vsftpd-implicit.conf")" ||
    start_failed vsftpd "$dir/vsftpd.out" "$dir/vsftpd-implicit.out" "$dir/vsftpd.log"
}

start() {
  [ "$(id -u)" = 0 ] || { echo "vsftpd runs only as root" >&2; exit 3; }
  fetch || exit 3
  mkdir -p "$dir/root" "$dir/empty"
  chmod 755 "$dir" "$dir/root" "$dir/empty"
  stop
  rm -f "$dir/account" "$dir/password" "$dir/uid"
  remove_stale_accounts
  make_account || { stop; exit 1; }
  local name port iport pmin pmax
  name=$(cat "$dir/account")
  chown "$name:" "$dir/root"
  port=$(pick_port)
  iport=$(pick_other_port "$port")
  pmin=$(( 40000 + RANDOM % 10000 ))
  pmax=$(( pmin + 200 ))
  if [ ! -f "$dir/cert.pem" ]; then
    openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj /CN=127.0.0.1 \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
    chmod 600 "$dir/key.pem"
  fi
  local conf
  conf="listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
background=NO
seccomp_sandbox=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
mdtm_write=YES
utf8_filesystem=YES
force_dot_files=YES
chroot_local_user=YES
allow_writeable_chroot=YES
secure_chroot_dir=$dir/empty
pam_service_name=$name
userlist_enable=NO
tcp_wrappers=NO
dirmessage_enable=NO
connect_from_port_20=NO
pasv_enable=YES
pasv_min_port=$pmin
pasv_max_port=$pmax
max_clients=0
max_per_ip=0
delay_failed_login=0
idle_session_timeout=600
data_connection_timeout=300
xferlog_enable=YES
xferlog_std_format=NO
log_ftp_protocol=YES
vsftpd_log_file=$dir/vsftpd.log
ssl_enable=YES
rsa_cert_file=$dir/cert.pem
rsa_private_key_file=$dir/key.pem
allow_anon_ssl=NO
force_local_logins_ssl=NO
force_local_data_ssl=NO
require_ssl_reuse=YES
ssl_ciphers=HIGH"
  printf '%s\nlisten_port=%s\n' "$conf" "$port" >"$dir/vsftpd.conf"
  printf '%s\nlisten_port=%s\nimplicit_ssl=YES\n' "$conf" "$iport" >"$dir/vsftpd-implicit.conf"
  launch
  print_keys "$name"
}

resume() {
  if [ ! -f "$dir/vsftpd.conf" ] || [ ! -f "$dir/account" ]; then
    echo "nothing to resume in $dir" >&2
    exit 2
  fi
  stop_servers
  local name
  name=$(cat "$dir/account")
  getent passwd "$name" >/dev/null || make_account "$name" "$(cat "$dir/password")" "$(cat "$dir/uid")" || { stop; exit 1; }
  launch
  print_keys "$name"
}

case "$cmd" in
  fetch) fetch ;;
  start | stop | resume)
    [ -n "$dir" ] || { echo "usage: $0 $cmd DIR" >&2; exit 2; }
    "$cmd"
    ;;
  *) echo "usage: $0 fetch | start|stop|resume DIR" >&2; exit 2 ;;
esac
