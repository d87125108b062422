#!/usr/bin/env bash
# The Debian packages, built, checked by lintian (scripts/build-debs), then
# installed with apt into a throw-away root: an overlay of this machine's root
# in a mount namespace of its own, so nothing reaches the real one. There the
# installed files, the unit (systemd-analyze verify), its enabling, the
# library's pkg-config file and the installed supervisor itself are checked;
# removing the packages must leave only configuration and state behind, and
# purging them nothing at all.
#
# Usage: debian_packages_test.sh SOURCE_DIR WORK_DIR
# Exit status 77 (skipped) without root, the packaging tools or overlay mounts.
set -euo pipefail
SKIP=77

if [ "${1:-}" = "--inside" ]; then
  inside=1
  shift
else
  inside=0
fi
source_dir="$(cd "$1" && pwd)"
work="$2"

packages=(velk-supervisor velk-engine-nvidia libqarnutils1 libqarnutils-dev libqarnallocproxy)

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Files (not directories) that the overlay's upper layer holds, as paths of the
# throw-away root, without the package system's own records and caches.
changed_files() {
  (cd "$work/upper" && find . ! -type d -printf '/%P\n') |
    grep -Ev '^/(var/lib/dpkg|var/lib/apt|var/cache|var/log|etc/ld\.so\.cache$|debs/)' | sort || true
}

in_root() {
  chroot "$work/root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin DEBIAN_FRONTEND=noninteractive \
    LC_ALL=C.UTF-8 /bin/bash -c "$1"
}

inside_namespace() {
  mkdir -p "$work/upper" "$work/overlay-work" "$work/root"
  mount -t overlay overlay -o "lowerdir=/,upperdir=$work/upper,workdir=$work/overlay-work" "$work/root"
  for dir in proc sys dev; do
    mount --rbind "/$dir" "$work/root/$dir"
  done
  mount -t tmpfs tmpfs "$work/root/tmp"
  mount -t tmpfs tmpfs "$work/root/run"
  mkdir -p "$work/root/debs"
  cp "$work"/out/*.deb "$work/root/debs/"

  for p in "${packages[@]}"; do
    if in_root "dpkg-query -W -f='\${Status}' $p 2>/dev/null" | grep -q 'install ok installed'; then
      fail "$p is already installed on this machine: the check could not tell its files apart"
    fi
  done
  in_root "apt-get install -y -q --no-install-recommends /debs/*.deb" > "$work/apt-install.log" 2>&1 ||
    { cat "$work/apt-install.log" >&2; fail "apt could not install the packages"; }

  # The files where Debian expects them.
  local multiarch
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  for file in /usr/sbin/velk_supervisor /usr/bin/velk /lib/systemd/system/velk-supervisor.service \
      /usr/share/dbus-1/system.d/com.qarn.velk.conf /usr/share/man/man8/velk_supervisor.8.gz /usr/share/man/man1/velk.1.gz \
      /usr/share/velk/prometheus/velk-alerts.yml /usr/share/doc/velk-supervisor/README.md.gz \
      /etc/default/velk-supervisor /usr/lib/libqarnallocproxy.so \
      /usr/lib/libvelkengine_nv_12.0_cuda_rev2.so /usr/lib/libvelkengine_nv_10.0_cuda_rev1.so \
      "/usr/lib/$multiarch/libqarnutils.so.1" "/usr/lib/$multiarch/libqarnutils.so" \
      "/usr/lib/$multiarch/pkgconfig/qarnutils.pc" /usr/include/qarn/QarnLogger.h; do
    [ -e "$work/root$file" ] || fail "$file is not installed"
  done
  [ "$(stat -c '%a %U %G' "$work/root/var/lib/qarn")" = "755 root root" ] ||
    fail "/var/lib/qarn: $(stat -c '%a %U %G' "$work/root/var/lib/qarn")"
  [ -L "$work/root/etc/systemd/system/multi-user.target.wants/velk-supervisor.service" ] ||
    fail "the unit is not enabled"
  local out
  out="$(in_root "systemd-analyze verify --man=no /lib/systemd/system/velk-supervisor.service" 2>&1)" ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  [ "$(in_root "velk_supervisor --version")" = "4.3.4 Build: 1865" ] || fail "velk_supervisor --version"

  # A program built against the -dev package with pkg-config's flags.
  mkdir -p "$work/root/tmp/program"
  cat > "$work/root/tmp/program/main.cpp" <<'EOF'
#include <qarn/QarnJson.h>
#include <cstdio>
int main() {
    Json::Value list(Json::arrayValue);
    list.append(1);
    std::printf("%s\n", qarnGetMd5String(list).c_str());
}
EOF
  out="$(in_root 'cd /tmp/program && g++ -std=c++17 main.cpp -o program $(pkg-config --cflags --libs qarnutils) && ./program' 2>&1)" ||
    fail "building against libqarnutils-dev: $out"
  [[ "$out" =~ ^[0-9a-f]{32}$ ]] || fail "the program built against libqarnutils-dev printed: $out"

  # The installed supervisor runs and answers; it writes its state as the service would.
  in_root '
    set -e
    dbus-daemon --session --fork --print-address=3 --print-pid=4 3>/tmp/bus.address 4>/tmp/bus.pid
    /usr/sbin/velk_supervisor --dbus-address="$(cat /tmp/bus.address)" --no-nvml -a 127.0.0.1:0 -l/tmp/sv.log &
    sv=$!
    for _ in $(seq 600); do
      port="$(sed -n "s/.*Starting web server on address 127\.0\.0\.1:\([0-9]*\).*/\1/p" /tmp/sv.log 2>/dev/null || true)"
      [ -n "$port" ] && break
      kill -0 $sv && sleep 0.1
    done
    curl -sf "http://127.0.0.1:$port/metrics" | grep -q "^velk_supervisor_build_info" || { cat /tmp/sv.log; exit 1; }
    kill -TERM $sv
    wait $sv || { echo "velk_supervisor ended with status $?"; cat /tmp/sv.log; exit 1; }
    kill "$(cat /tmp/bus.pid)"
  ' > "$work/run.log" 2>&1 || { cat "$work/run.log" >&2; fail "the installed supervisor did not run"; }
  [ -f "$work/root/var/lib/qarn/users.json" ] || fail "the supervisor wrote no /var/lib/qarn/users.json"

  # Removed: only configuration and state remain (the settings file, the
  # supervisor's state and the unit's enabling, which purge takes along).
  in_root "apt-get remove -y -q ${packages[*]}" > "$work/apt-remove.log" 2>&1 ||
    { cat "$work/apt-remove.log" >&2; fail "apt could not remove the packages"; }
  local left expected
  left="$(changed_files)"
  expected="$(printf '%s\n' /etc/default/velk-supervisor \
    /etc/systemd/system/multi-user.target.wants/velk-supervisor.service \
    /var/lib/qarn/identity /var/lib/qarn/users.json \
    /var/lib/systemd/deb-systemd-helper-enabled/multi-user.target.wants/velk-supervisor.service \
    /var/lib/systemd/deb-systemd-helper-enabled/velk-supervisor.service.dsh-also | sort)"
  [ "$left" = "$expected" ] || fail "after removal, expected only:
$expected
but found:
$left"

  in_root "dpkg --purge ${packages[*]}" > "$work/purge.log" 2>&1 ||
    { cat "$work/purge.log" >&2; fail "dpkg could not purge the packages"; }
  left="$(changed_files)"
  [ -z "$left" ] || fail "after purging, left behind:
$left"
  [ ! -e "$work/root/var/lib/qarn" ] || fail "/var/lib/qarn is left after purging"
  echo "packages installed, checked, removed and purged"
}

if [ "$inside" = 1 ]; then
  inside_namespace
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "needs root to mount the throw-away root"
  exit $SKIP
fi
for tool in dpkg-buildpackage dh lintian unshare chroot apt-get systemd-analyze; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is not installed"
    exit $SKIP
  fi
done
if ! unshare -m true 2>/dev/null; then
  echo "no mount namespaces here"
  exit $SKIP
fi

rm -rf "$work/upper" "$work/overlay-work" "$work/root"
mkdir -p "$work"
start=$(date +%s)
"$source_dir/scripts/build-debs" "$work/out"
echo "packages built and checked by lintian in $(($(date +%s) - start)) s"
status=0
unshare -m --propagation private "$0" --inside "$source_dir" "$work" || status=$?
rm -rf "$work/upper" "$work/overlay-work" "$work/root"
exit $status
