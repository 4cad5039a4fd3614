#!/usr/bin/env bash
# make web-demo: kivweb on a fresh demo store, with a new random password that it prints.
#
#   web-demo.sh BUILD_DIR SOURCE_DIR [PORT]
#
# As root the store goes to a service user (nobody), because the store refuses directories
# that are not its process's own and kivweb refuses to serve as root.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
port=${3:-8080}
demo="$build/web-demo"
store="$demo/store"

as_owner=()
rm -rf "$demo"
mkdir -p "$demo"
if [ "$(id -u)" -eq 0 ]; then
    chown 65534:65534 "$demo"
    as_owner=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
Q7_STORE_DIR="$store" "${as_owner[@]}" "$build/tools/kivctl/kivctl" demo >/dev/null

password=$(head -c 12 /dev/urandom | base64 | tr -d '/+=' | cut -c1-12)
printf '%s\n' "$password" | "$build/tools/kivweb/kivweb" --set-password --password-file "$demo/password" 2>/dev/null

cat <<TEXT
kivweb demo: the demo network of 'make demo' in $store
  open    http://127.0.0.1:$port/
  log in  with the password  $password
  change the devices from another terminal and watch the page follow, e.g.
    Q7_STORE_DIR=$store ${as_owner[*]} $build/tools/kivctl/kivctl report signature --mac 02:00:00:00:00:42 --ip 192.168.1.42 --state UP --dhcp-hostname new-phone
Ctrl-C stops kivweb.
TEXT
exec "$build/tools/kivweb/kivweb" --listen "127.0.0.1:$port" --store "$store" --data-dir "$source/tools/kivweb/www" \
    --password-file "$demo/password"
