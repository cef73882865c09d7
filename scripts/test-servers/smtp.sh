#!/bin/bash
# A private SMTP server on 127.0.0.1 for the e-mail tests (smtp_server.py on
# Debian's python3-aiosmtpd).
#
#   smtp.sh start DIR   starts it with everything under DIR (created when
#                       missing) and prints KEY=VALUE lines:
#                       SMTP_HOST, SMTP_PORT (plain), SMTP_STARTTLS_PORT
#                       (mail only after STARTTLS), SMTP_TLS_PORT (implicit
#                       TLS), SMTP_AUTH_PORT (AUTH LOGIN/PLAIN required, also
#                       offers STARTTLS), SMTP_REFUSE_PORT (every recipient
#                       refused), SMTP_USER, SMTP_PASS, SMTP_MAIL_DIR (where
#                       each delivered message is written), SMTP_CERT (the
#                       server certificate), SMTP_CA (the certificate of the
#                       authority that signed it)
#   smtp.sh stop DIR    stops the instance started in DIR
#
# On every port a recipient whose local part is "refused" gets 550. The
# server certificate names IP 127.0.0.1 only and is signed by a throw-away
# authority, so a client trusts it only through SMTP_CA or a trusted
# fingerprint. See smtp_server.py for the files written per message.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

# The python3 of a user's PATH may lack Debian's aiosmtpd.
PYTHON=${SMTP_PYTHON:-/usr/bin/python3}

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

stop() {
  stop_pid_file "$dir/smtp.pid" 50 0.1
}

make_certificates() {
  [ -f "$dir/cert.pem" ] && return 0
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 \
    -subj "/CN=Tidewell test authority" -keyout "$dir/ca.key" -out "$dir/ca.pem" >/dev/null 2>&1
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$dir/key.pem" -out "$dir/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$dir/server.ext"
  openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 30 -extfile "$dir/server.ext" -out "$dir/cert.pem" >/dev/null 2>&1
}

start() {
  if ! "$PYTHON" -c 'import aiosmtpd' 2>/dev/null; then
    echo "python3-aiosmtpd not found for $PYTHON" >&2
    exit 3
  fi
  mkdir -p "$dir/mail"
  stop
  make_certificates
  local ports=() p
  while [ "${#ports[@]}" -lt 5 ]; do
    p=$(pick_port)
    case " ${ports[*]:-} " in *" $p "*) continue ;; esac
    ports+=("$p")
  done
  local user=twmail pass=tw-mail-secret
  "$PYTHON" "$(dirname "${BASH_SOURCE[0]}")/smtp_server.py" --out "$dir/mail" \
    --cert "$dir/cert.pem" --key "$dir/key.pem" --user "$user" --password "$pass" \
    --plain "${ports[0]}" --starttls "${ports[1]}" --tls "${ports[2]}" --auth "${ports[3]}" \
    --refuse "${ports[4]}" > "$dir/smtp.out" 2>&1 &
  echo $! > "$dir/smtp.pid"
  wait_listening "${ports[@]}" || start_failed smtp "$dir/smtp.out"
  echo "SMTP_HOST=127.0.0.1"
  echo "SMTP_PORT=${ports[0]}"
  echo "SMTP_STARTTLS_PORT=${ports[1]}"
  echo "SMTP_TLS_PORT=${ports[2]}"
  echo "SMTP_AUTH_PORT=${ports[3]}"
  echo "SMTP_REFUSE_PORT=${ports[4]}"
  echo "SMTP_USER=$user"
  echo "SMTP_PASS=$pass"
  echo "SMTP_MAIL_DIR=$dir/mail"
  echo "SMTP_CERT=$dir/cert.pem"
  echo "SMTP_CA=$dir/ca.pem"
}

dispatch "$cmd"
