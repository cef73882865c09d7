#!/bin/bash
# A private ProFTPD on 127.0.0.1 for the network tests and benchmarks.
#
#   proftpd.sh start DIR   starts it with everything under DIR (created when
#                          missing) and prints KEY=VALUE lines:
#                          FTP_HOST, FTP_PORT, FTPS_IMPLICIT_PORT, FTP_USER,
#                          FTP_PASS, FTP_ROOT (the user's home folder),
#                          PASV_MIN, PASV_MAX
#   proftpd.sh stop DIR    stops the instance started in DIR
#   proftpd.sh resume DIR  starts a stopped instance again on the same ports
#                          (tests that drop the server in the middle of a run)
#
# PROFTPD_OPTIONS (blank-separated) changes what the server offers, for
# tests of clients facing older or plainer servers:
#   no-facts   FEAT names no MLST, MFMT or MFF (the commands still work)
#   no-utf8    FEAT names no UTF8 and names are stored as the bytes sent
#   ipv6       listens on ::1 instead of 127.0.0.1
#   relay      listens on 127.0.0.2 and names 127.0.0.1 in its PASV answers,
#              for a relay on 127.0.0.1 that forwards the same ports
#
# One virtual user, plain FTP and explicit FTPS (AUTH TLS) on FTP_PORT,
# implicit FTPS on FTPS_IMPLICIT_PORT, XCRC/XMD5/XSHA1 through mod_digest,
# MLSD/MDTM/MFMT/SIZE/REST as ProFTPD offers them by default. The data
# connection must reuse the control connection's TLS session, as ProFTPD
# demands by default. The folder "denied" refuses listings (and ProFTPD then
# leaves it out of the listing of "/").
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

PROFTPD=${PROFTPD:-$(command -v proftpd || echo /usr/sbin/proftpd)}

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

stop() {
  stop_pid_file "$dir/proftpd.pid" 50 0.1
}

start() {
  [ -x "$PROFTPD" ] || { echo "proftpd not found" >&2; exit 3; }
  mkdir -p "$dir/root/denied"
  chmod 755 "$dir" "$dir/root"
  stop
  local port iport pmin pmax user pass hash uid gid opt
  local address=127.0.0.1 ipv6=off extra=""
  for opt in ${PROFTPD_OPTIONS:-}; do
    case "$opt" in
      no-facts) extra+=$'FactsAdvertise off\n' ;;
      no-utf8) extra+=$'LangEngine off\n' ;;
      ipv6) address=::1; ipv6=on ;;
      relay) address=127.0.0.2; extra+=$'MasqueradeAddress 127.0.0.1\n' ;;
      *) echo "unknown PROFTPD_OPTIONS word: $opt" >&2; exit 2 ;;
    esac
  done
  port=$(pick_port)
  iport=$(pick_other_port "$port")
  pmin=$(( 50000 + RANDOM % 10000 ))
  pmax=$(( pmin + 200 ))
  user=tw
  pass=tw-secret
  uid=$(id -u)
  gid=$(id -g)
  hash=$(openssl passwd -6 "$pass")
  echo "$user:$hash:$uid:$gid::$dir/root:/bin/sh" > "$dir/passwd"
  chmod 600 "$dir/passwd"
  if [ ! -f "$dir/cert.pem" ]; then
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=127.0.0.1 \
      -keyout "$dir/key.pem" -out "$dir/cert.pem" >/dev/null 2>&1
  fi

  # Directives every server block needs; a <VirtualHost> inherits none.
  cat > "$dir/common.conf" <<CONF
AuthUserFile $dir/passwd
AuthOrder mod_auth_file.c
RequireValidShell off
DefaultRoot ~
RootLogin on
Umask 022
AllowOverwrite on
AllowStoreRestart on
AllowRetrieveRestart on
PassivePorts $pmin $pmax
MaxClientsPerHost none
TLSEngine on
TLSProtocol TLSv1.2 TLSv1.3
TLSECCertificateFile $dir/cert.pem
TLSECCertificateKeyFile $dir/key.pem
TLSVerifyClient off
TLSRequired off
TLSLog $dir/tls.log
$extra<Directory $dir/root/denied>
  <Limit LIST MLSD NLST STAT>
    DenyAll
  </Limit>
</Directory>
CONF

  local runas=""
  if [ "$uid" = 0 ]; then
    runas="User root
Group root"
  else
    runas="User $(id -un)
Group $(id -gn)"
  fi
  cat > "$dir/proftpd.conf" <<CONF
ModulePath /usr/lib/proftpd
LoadModule mod_tls.c
LoadModule mod_digest.c
LoadModule mod_site_misc.c
ServerType standalone
ServerName "tidewell-test"
DefaultServer on
DefaultAddress $address
SocketBindTight on
Port $port
$runas
PidFile $dir/proftpd.pid
ScoreboardFile $dir/proftpd.scoreboard
DelayTable none
SystemLog $dir/proftpd.log
TransferLog none
WtmpLog off
UseReverseDNS off
UseIPv6 $ipv6
MaxInstances 100
TimeoutIdle 600
<IfModule mod_delay.c>
  DelayEngine off
</IfModule>
<IfModule mod_ident.c>
  IdentLookups off
</IfModule>
Include $dir/common.conf
<VirtualHost $address>
  Port $iport
  TLSOptions UseImplicitSSL
  Include $dir/common.conf
</VirtualHost>
CONF

  "$PROFTPD" -n -c "$dir/proftpd.conf" > "$dir/proftpd.out" 2>&1 &
  wait_listening "$port" "$iport" || start_failed proftpd "$dir/proftpd.out" "$dir/proftpd.log"
  echo "FTP_HOST=$address"
  echo "FTP_PORT=$port"
  echo "FTPS_IMPLICIT_PORT=$iport"
  echo "FTP_USER=$user"
  echo "FTP_PASS=$pass"
  echo "FTP_ROOT=$dir/root"
  echo "PASV_MIN=$pmin"
  echo "PASV_MAX=$pmax"
}

resume() {
  [ -f "$dir/proftpd.conf" ] || { echo "nothing to resume in $dir" >&2; exit 2; }
  local port iport
  port=$(sed -n 's/^Port //p' "$dir/proftpd.conf" | head -1)
  iport=$(sed -n 's/^  Port //p' "$dir/proftpd.conf" | head -1)
  "$PROFTPD" -n -c "$dir/proftpd.conf" > "$dir/proftpd.out" 2>&1 &
  wait_listening "$port" "$iport" || start_failed proftpd "$dir/proftpd.out" "$dir/proftpd.log"
  echo "FTP_PORT=$port"
}

if [ "$cmd" = resume ]; then
  resume
  exit 0
fi
dispatch "$cmd"
