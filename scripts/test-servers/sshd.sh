#!/bin/bash
# A private OpenSSH sshd on 127.0.0.1 for the SFTP tests and benchmarks.
#
#   sshd.sh start DIR   starts it with everything under DIR (created when
#                       missing) and prints KEY=VALUE lines:
#                       SSH_PORT, SSH_USER (key log-on), SSH_KEYS (folder of the
#                       client keys), SSH_KEY_PASSPHRASE, SSH_HOST_KEY (the
#                       server's public host key file), SSH_ROOT (a scratch
#                       folder the users may write), and, when password log-on
#                       could be set up, SSH_PW_USER and SSH_PW_PASS
#   sshd.sh stop DIR    stops the instance started in DIR and removes the
#                       throw-away password account
#
# With FAKE_SFTP_SERVER set to a program that speaks SFTP on its standard
# input and output, a second port, printed as SSH_FAKE_PORT, runs that
# program instead of the real SFTP server, for tests of misbehaving servers.
#
# Client keys in SSH_KEYS: id_ed25519 (OpenSSH format), id_ed25519_pass
# (OpenSSH format, with pass phrase), id_ecdsa_pem (PEM), id_ecdsa_pem_pass
# (PEM, with pass phrase), id_rsa_pem (PEM, RSA); all are authorised for
# SSH_USER. The unused key "stranger" is not. SSHD_KEYS_DIR, when set, is the
# folder for all keys (made once, kept), else DIR/keys. SSHD_ADDRESS, when
# set, is the address to listen on instead of 127.0.0.1 (for a relay there).
#
# Password log-on needs a system account, because sshd checks passwords
# against /etc/shadow itself when PAM is off. Only when running as root, a
# throw-away account "twsftpNNNNN" is made for it and removed by "stop"; it
# can only log on with a password, only to this instance (the system's own
# sshd keeps its settings), and it gets the internal SFTP server and nothing
# else.
set -euo pipefail

cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }

SSHD=${SSHD:-/usr/sbin/sshd}
# Generating keys (RSA above all) is the slow part of a start; test programs
# that start many instances keep them in one folder.
keys=${SSHD_KEYS_DIR:-$dir/keys}
PASSPHRASE=tw-phrase

# shellcheck source=common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"

remove_account() {
  if [ -f "$dir/pw_user" ]; then
    local name
    name=$(cat "$dir/pw_user")
    case "$name" in
      twsftp[0-9]*) userdel "$name" >/dev/null 2>&1 || true ;;
    esac
    rm -f "$dir/pw_user"
  fi
}

stop() {
  # sshd may take seconds to act on SIGTERM; by now every test session has
  # ended, so the listener can go at once.
  stop_pid_file "$dir/sshd.pid" 5 0.05
  remove_account
}

make_keys() {
  local k="$keys"
  mkdir -p "$k"
  chmod 700 "$k"
  # Instances that share a key folder make the keys one at a time.
  exec 9> "$k/.lock"
  flock 9
  [ -f "$k/host_ed25519" ] || ssh-keygen -q -t ed25519 -N "" -C tidewell-test-host -f "$k/host_ed25519"
  [ -f "$k/id_ed25519" ] || ssh-keygen -q -t ed25519 -N "" -C plain -f "$k/id_ed25519"
  [ -f "$k/id_ed25519_pass" ] || ssh-keygen -q -t ed25519 -N "$PASSPHRASE" -C pass -f "$k/id_ed25519_pass"
  [ -f "$k/id_ecdsa_pem" ] || ssh-keygen -q -t ecdsa -b 256 -m PEM -N "" -C pem -f "$k/id_ecdsa_pem"
  [ -f "$k/id_ecdsa_pem_pass" ] || ssh-keygen -q -t ecdsa -b 256 -m PEM -N "$PASSPHRASE" -C pempass -f "$k/id_ecdsa_pem_pass"
  [ -f "$k/id_rsa_pem" ] || ssh-keygen -q -t rsa -b 2048 -m PEM -N "" -C rsapem -f "$k/id_rsa_pem"
  [ -f "$k/stranger" ] || ssh-keygen -q -t ed25519 -N "" -C stranger -f "$k/stranger"
  flock -u 9
  exec 9>&-
  cat "$k/id_ed25519.pub" "$k/id_ed25519_pass.pub" "$k/id_ecdsa_pem.pub" \
    "$k/id_ecdsa_pem_pass.pub" "$k/id_rsa_pem.pub" > "$dir/authorized_keys"
  chmod 600 "$dir/authorized_keys"
}

# Accounts of earlier runs that were killed before "stop": their server
# folder's sshd is gone. An account younger than ten minutes may belong to
# an instance that is starting right now, and is left alone.
remove_stale_accounts() {
  local name home pid
  getent passwd | awk -F: '$1 ~ /^twsftp[0-9]+$/ { print $1 " " $6 }' | while read -r name home; do
    pid=$(cat "$(dirname "$home")/sshd.pid" 2>/dev/null || true)
    if [ -n "$(find "$home" -maxdepth 0 -mmin -10 2>/dev/null)" ]; then
      continue
    fi
    if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
      userdel "$name" >/dev/null 2>&1 || true
    fi
  done
}

make_account() {
  # Only as root, and only when the tools are there; a failure leaves key
  # log-on alone.
  [ "$(id -u)" = 0 ] || return 1
  command -v useradd >/dev/null && command -v chpasswd >/dev/null || return 1
  remove_stale_accounts
  local name pass
  name="twsftp$(( 10000 + RANDOM % 89999 ))"
  pass="pw-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
  mkdir -p "$dir/pwhome"
  useradd -M -d "$dir/pwhome" -s /bin/sh "$name" >/dev/null 2>&1 || return 1
  echo "$name" > "$dir/pw_user"
  if ! echo "$name:$pass" | chpasswd >/dev/null 2>&1; then
    remove_account
    return 1
  fi
  chown "$name" "$dir/pwhome"
  echo "$name $pass"
}

start() {
  [ -x "$SSHD" ] || { echo "sshd not found" >&2; exit 3; }
  mkdir -p "$dir/root"
  chmod 755 "$dir"
  chmod 777 "$dir/root"
  stop
  make_keys
  # Debian's sshd refuses to start without its privilege separation folder.
  [ "$(id -u)" = 0 ] && mkdir -p /run/sshd && chmod 755 /run/sshd
  local port account="" pw_user="" pw_pass=""
  port=$(pick_port)
  local fake_port=""
  if [ -n "${FAKE_SFTP_SERVER:-}" ]; then
    fake_port=$(pick_other_port "$port")
  fi
  if account=$(make_account); then
    pw_user=${account% *}
    pw_pass=${account#* }
  fi

  {
    echo "ListenAddress ${SSHD_ADDRESS:-127.0.0.1}"
    echo "Port $port"
    [ -n "$fake_port" ] && echo "Port $fake_port"
    echo "HostKey $keys/host_ed25519"
    echo "PidFile $dir/sshd.pid"
    echo "AuthorizedKeysFile $dir/authorized_keys"
    echo "PermitRootLogin prohibit-password"
    echo "UsePAM no"
    echo "StrictModes no"
    echo "PasswordAuthentication no"
    echo "KbdInteractiveAuthentication no"
    # libssh2 1.10 signs RSA keys with SHA-1 only.
    echo "PubkeyAcceptedAlgorithms +ssh-rsa"
    echo "Subsystem sftp internal-sftp"
    echo "SetEnv SHLVL=1"
    echo "MaxStartups 100"
    echo "MaxSessions 100"
    echo "LogLevel VERBOSE"
    if [ -n "$fake_port" ]; then
      echo "Match LocalPort $fake_port"
      echo "  ForceCommand $FAKE_SFTP_SERVER"
    fi
    if [ -n "$pw_user" ]; then
      echo "Match User $pw_user"
      echo "  PasswordAuthentication yes"
      echo "  ForceCommand internal-sftp"
      echo "  AllowTcpForwarding no"
    fi
  } > "$dir/sshd_config"

  "$SSHD" -D -e -f "$dir/sshd_config" > "$dir/sshd.log" 2>&1 &
  wait_listening "$port" "$fake_port" || start_failed sshd "$dir/sshd.log"
  echo "SSH_PORT=$port"
  [ -n "$fake_port" ] && echo "SSH_FAKE_PORT=$fake_port"
  echo "SSH_USER=$(id -un)"
  echo "SSH_KEYS=$keys"
  echo "SSH_KEY_PASSPHRASE=$PASSPHRASE"
  echo "SSH_HOST_KEY=$keys/host_ed25519.pub"
  echo "SSH_ROOT=$dir/root"
  if [ -n "$pw_user" ]; then
    echo "SSH_PW_USER=$pw_user"
    echo "SSH_PW_PASS=$pw_pass"
  fi
}

dispatch "$cmd"
