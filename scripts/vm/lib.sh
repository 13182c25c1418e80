# Shared by the virtual-machine scripts: where things live, how the two test
# kernels are fetched, and how the boot image is assembled. Source it; it
# defines functions and variables only.

vm_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm_cache=${VEXA_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vexa-vm}
vm_kernels=(6.1 6.12)

# Processor model per kernel. QEMU 7.2's TCG mis-emulates the flags of
# CMPXCHG16B on a machine with more than one processor: 6.12, which branches on
# them straight after the instruction in its slab allocator, crashes in about a
# third of its boots. Without the feature it takes its fallback path and boots.
declare -A vm_cpu=([6.1]=max [6.12]=max,-cx16)

vm_die() { echo "vm: $*" >&2; exit 1; }
vm_note() { echo "vm: $*" >&2; }

# The Debian archive the machine already uses for bookworm, and the keyring
# that signs it; deb.debian.org when the machine names none.
vm_archive_sources() {
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -r "$keyring" ] || vm_die "missing $keyring (package debian-archive-keyring)"
  local targets
  targets=$(apt-get indextargets --format '$(SITE) $(RELEASE)' 'Created-By: Packages' 2>/dev/null |
    awk '$2 ~ /^bookworm(-updates|-security)?$/' | sort -u)
  if [ -z "$targets" ]; then
    targets=$'http://deb.debian.org/debian bookworm\nhttp://deb.debian.org/debian bookworm-updates\nhttp://deb.debian.org/debian-security bookworm-security'
  fi
  local main_site
  main_site=$(awk '$2 == "bookworm" { print $1; exit }' <<<"$targets")
  [ -n "$main_site" ] || main_site=http://deb.debian.org/debian
  { echo "$targets"; echo "$main_site bookworm-backports"; } | while read -r site release; do
    echo "deb [signed-by=$keyring] $site $release main"
  done
}

# apt with a private source list, package lists and cache, so that adding the
# backports suite for this download leaves the machine's apt state untouched.
vm_apt_dir=$vm_cache/apt
vm_apt_opts=(
  -o "Dir::Etc::sourcelist=$vm_apt_dir/sources.list"
  -o "Dir::Etc::sourceparts=-"
  -o "Dir::State::Lists=$vm_apt_dir/lists"
  -o "Dir::Cache=$vm_apt_dir/cache"
  -o "APT::Get::List-Cleanup=0"
  -o "APT::Sandbox::User=root"
)
vm_apt_updated=""
vm_apt_update() {
  [ -n "$vm_apt_updated" ] && return 0
  mkdir -p "$vm_apt_dir/lists/partial" "$vm_apt_dir/cache/archives/partial"
  vm_archive_sources >"$vm_apt_dir/sources.list"
  apt-get "${vm_apt_opts[@]}" -q update >"$vm_apt_dir/update.log" 2>&1 ||
    { cat "$vm_apt_dir/update.log" >&2; vm_die "apt-get update of the private kernel sources failed"; }
  # apt-get update reports unreachable or unsigned indexes as warnings.
  if grep -qE '^(W|E): ' "$vm_apt_dir/update.log"; then
    cat "$vm_apt_dir/update.log" >&2
    vm_die "the Debian archive indexes could not be fetched and verified"
  fi
  vm_apt_updated=1
}

# The kernel image package a meta package depends on, as "name version".
vm_kernel_package() {
  local meta=$1 deps
  deps=$(apt-cache "${vm_apt_opts[@]}" show --no-all-versions "$meta" 2>/dev/null |
    sed -n 's/^Depends: //p' | head -n 1)
  [ -n "$deps" ] || vm_die "no package $meta in the Debian archive"
  sed -nE 's/.*(linux-image-[^ ,]+) \(= ([^)]+)\).*/\1 \2/p' <<<"$deps" | head -n 1
}

# Fetches one kernel ("6.1" or "6.12") into the cache unless it is there.
# The cache keeps vmlinuz, the kernel's config, the overlay module and the
# package's name and version; set refresh=1 to fetch the current package
# again.
vm_fetch_kernel() {
  local series=$1 refresh=${2:-} meta dir
  case $series in
    6.1) meta=linux-image-cloud-amd64 ;;
    6.12) meta=linux-image-cloud-amd64/bookworm-backports ;;
    *) vm_die "unknown kernel '$series' (choose one of: ${vm_kernels[*]})" ;;
  esac
  dir=$vm_cache/kernel-$series
  if [ -z "$refresh" ] && [ -s "$dir/vmlinuz" ] && [ -s "$dir/package" ] && [ -s "$dir/overlay.ko" ]; then
    return 0
  fi
  mkdir -p "$vm_cache"
  exec 9>"$vm_cache/fetch.lock"
  flock 9
  if [ -z "$refresh" ] && [ -s "$dir/vmlinuz" ] && [ -s "$dir/package" ] && [ -s "$dir/overlay.ko" ]; then
    exec 9>&-
    return 0
  fi
  vm_apt_update
  local name version
  read -r name version < <(vm_kernel_package "$meta")
  [ -n "$name" ] && [ -n "$version" ] || vm_die "cannot tell which kernel package $meta depends on"
  case $version in
    "$series".*) ;;
    *) vm_note "warning: $meta now depends on $name $version, not a $series kernel" ;;
  esac
  vm_note "fetching $name $version"
  local work
  work=$(mktemp -d "$vm_cache/fetch.XXXXXX")
  (cd "$work" && apt-get "${vm_apt_opts[@]}" -q download "$name=$version") >"$work/download.log" 2>&1 ||
    { cat "$work/download.log" >&2; rm -rf "$work"; vm_die "apt-get download $name=$version failed"; }
  dpkg -x "$work"/"$name"_*.deb "$work/root" || { rm -rf "$work"; vm_die "cannot unpack $name"; }
  mkdir -p "$work/keep"
  cp "$work"/root/boot/vmlinuz-* "$work/keep/vmlinuz" &&
    cp "$work"/root/boot/config-* "$work/keep/config" ||
    { rm -rf "$work"; vm_die "$name holds no boot/vmlinuz-* or boot/config-*"; }
  # The overlay file system's module: the image has no other modules, and
  # the tests mount overlays as an unprivileged user would.
  local ko
  ko=$(find "$work/root/lib/modules" -name 'overlay.ko*' | head -n 1)
  case $ko in
    *.ko) cp "$ko" "$work/keep/overlay.ko" ;;
    *.ko.xz) xz -dc "$ko" >"$work/keep/overlay.ko" ;;
    *.ko.zst) zstd -qdc "$ko" >"$work/keep/overlay.ko" ;;
    *) false ;;
  esac || { rm -rf "$work"; vm_die "$name holds no usable overlay module"; }
  echo "$name $version" >"$work/keep/package"
  rm -rf "$dir.old"
  [ -d "$dir" ] && mv "$dir" "$dir.old"
  mv "$work/keep" "$dir"
  rm -rf "$work" "$dir.old"
  exec 9>&-
}

vm_kernel_version() { cat "$vm_cache/kernel-$1/package"; }

# The build the image is made from: $VEXA_BUILD_DIR (default "build"), taken
# relative to the repository root unless absolute.
vm_build_dir() {
  local b=${VEXA_BUILD_DIR:-build}
  case $b in /*) ;; *) b=$vm_root/$b ;; esac
  echo "$b"
}

vm_is_elf() { [ "$(head -c 4 "$1" 2>/dev/null | od -An -c | tr -d ' ')" = '177ELF' ]; }

# Copies into STAGE every shared library (and the dynamic loader) that the ELF
# files already in STAGE need, at the paths this machine has them.
vm_add_libraries() {
  local stage=$1 f line lib
  local -A seen=()
  while IFS= read -r -d '' f; do
    vm_is_elf "$f" || continue
    local out
    out=$(ldd "$f" 2>&1) || continue # static programs and non-programs
    while read -r line; do
      case $line in
        *"not found"*) vm_die "${f#"$stage"} needs ${line%% *}, which this machine lacks" ;;
        *"=> /"*) lib=${line#*=> }; lib=${lib%% (*} ;;
        /*) lib=${line%% (*} ;;
        *) continue ;;
      esac
      [ -n "${seen[$lib]:-}" ] && continue
      seen[$lib]=1
      mkdir -p "$stage$(dirname "$lib")"
      cp -L "$lib" "$stage$lib"
    done <<<"$out"
  done < <(find "$stage" -type f -print0)
}

# Makes the base image (everything but the requested script and files) from
# BUILD into the cpio archive OUT, staging in the empty directory STAGE.
# The root mirrors a Debian 12 system: /bin, /sbin, /lib and /lib64 are links
# into /usr, so the kernel sees /usr/bin/sh for a program started as /bin/sh.
vm_build_image() {
  local build=$1 out=$2 stage=$3 log=$3.log
  [ -f "$build/cmake_install.cmake" ] ||
    vm_die "no build in $build: run scripts/build first (or set VEXA_BUILD_DIR)"
  command -v busybox >/dev/null || vm_die "busybox not found: install busybox-static (scripts/install-deps does)"
  command -v cpio >/dev/null || vm_die "cpio not found: install cpio (scripts/install-deps does)"

  mkdir -p "$stage"/usr/{bin,sbin,lib,lib64}
  ln -s usr/bin "$stage/bin"
  ln -s usr/sbin "$stage/sbin"
  ln -s usr/lib "$stage/lib"
  ln -s usr/lib64 "$stage/lib64"
  mkdir -p "$stage"/{etc,proc,sys,dev,tmp,run,root,home,mnt,opt,var/log,var/tmp}
  mkdir -p "$stage"/vexa-tests/{bin,cases,files,lib} "$stage/vexa-run"
  chmod 1777 "$stage/tmp" "$stage/var/tmp"
  chmod 700 "$stage/root"

  # busybox with every applet installed as a link to it.
  cp "$(command -v busybox)" "$stage/usr/bin/busybox"
  local a
  for a in $(busybox --list-full); do
    [ -e "$stage/$a" ] || [ -L "$stage/$a" ] || ln -s /usr/bin/busybox "$stage/$a"
  done
  # bpftool lets tests look at loaded programs, links and maps.
  if [ -x /usr/sbin/bpftool ]; then cp /usr/sbin/bpftool "$stage/usr/sbin/bpftool"; fi

  # The agent as installed, then the test programs registered for the image.
  DESTDIR=$stage cmake --install "$build" --strip >"$log" 2>&1 ||
    { cat "$log" >&2; vm_die "cmake --install of $build failed"; }
  cmake --install "$build" --component vmtests --prefix "$stage/vexa-tests" --strip >"$log" 2>&1 ||
    { cat "$log" >&2; vm_die "cmake --install of the vmtests component of $build failed"; }
  rm -f "$log"
  [ -e "$stage/opt/Vexa/bin/VexaMain" ] || vm_note "note: $build has no VexaMain; the image has no agent program"

  cp "$vm_root/tests/vm/kernel-tests.sh" "$stage/vexa-tests/kernel-tests.sh"
  if [ -d "$vm_root/tests/vm/cases" ]; then cp -a "$vm_root/tests/vm/cases/." "$stage/vexa-tests/cases/"; fi
  if [ -d "$vm_root/tests/vm/lib" ]; then cp -a "$vm_root/tests/vm/lib/." "$stage/vexa-tests/lib/"; fi
  install -m 755 "$vm_root/scripts/vm/init" "$stage/init"

  # A minimal /etc.
  printf 'root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/usr/sbin/nologin\n' >"$stage/etc/passwd"
  printf 'root:x:0:\nnogroup:x:65534:\n' >"$stage/etc/group"
  printf 'passwd: files\ngroup: files\nhosts: files\n' >"$stage/etc/nsswitch.conf"
  echo vexa-vm >"$stage/etc/hostname"
  printf '127.0.0.1\tlocalhost vexa-vm\n::1\tlocalhost\n' >"$stage/etc/hosts"
  cp -L /etc/os-release "$stage/etc/os-release"

  vm_add_libraries "$stage"
  printf '/usr/local/lib\n/lib/x86_64-linux-gnu\n/usr/lib/x86_64-linux-gnu\n' >"$stage/etc/ld.so.conf"
  ldconfig -r "$stage" 2>/dev/null || vm_note "warning: ldconfig could not index the image's libraries"

  vm_cpio "$stage" >"$out"
}

# Writes the tree DIR as a newc cpio archive, every file owned by root.
vm_cpio() {
  (cd "$1" && find . -mindepth 1 -print | LC_ALL=C sort | cpio -o -H newc -R 0:0 --quiet)
}
