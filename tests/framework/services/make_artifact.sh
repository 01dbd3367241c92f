#!/bin/sh
# Builds one package artifact for the package manager tests:
#   make_artifact.sh OUT KIND NAME VERSION
# A good artifact is a gzip tar of manifest.json and payload.tar; each other
# KIND breaks or varies one thing. The package's bin/run records every start
# (pid, time, working directory, arguments, environment) under
# $PKG_RECORD_DIR, writes its output to <name>.out there, and its lifecycle
# scripts record their environment there.
# OUTSIDE_DIR names a directory outside the store for the link kinds. The
# app kind carries the program APP_BINARY names as bin/app, which bin/run
# becomes once it has recorded the start.
set -eu
out="$1" kind="$2" name="$3" version="$4"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/art" "$work/payload/bin" "$work/payload/data"

# A running package stays the shell running bin/run (blocked reading a FIFO
# nobody writes); "execs" replaces itself with another program instead, and
# "shellflag" runs as "/bin/sh -e bin/run", its program the third word of its
# command line. "ignoreterm" notes each SIGTERM in <name>.term.<pid> and runs
# on; "noteterm" notes it and exits. "forks" starts a sleep of its own before
# it holds, "forksexits" one that ignores SIGTERM and then exits; both note
# the sleep's pid in <name>.children.
fifo="hold=\"\$d/$name.hold.\$\$\"; mkfifo \"\$hold\"; exec 3<>\"\$hold\""
hold="$fifo; read never <&3"
shebang='#!/bin/sh'
# What runs before the start is noted: a trap is set before a test can see
# the start and stop it.
pre=''
case "$kind" in
  exits) body='exit 0' ;;
  ignoreterm) pre="trap 'touch \"\$d/$name.term.\$\$\"' TERM"; body="$fifo; while :; do read never <&3; done" ;;
  noteterm) pre="trap 'touch \"\$d/$name.term.\$\$\"; exit 0' TERM"; body="$fifo; while :; do read never <&3; done" ;;
  forks) body="sleep 1000 & echo \$! >> \"\$d/$name.children\"; $hold" ;;
  forksexits) body="(trap '' TERM; exec sleep 1000) & echo \$! >> \"\$d/$name.children\"; exit 0" ;;
  shellflag) shebang='#!/bin/sh -e'; body="$hold" ;;
  execs) body='exec sleep 600' ;;
  app) body='exec "$(dirname "$0")/app" "$@"' ;;
  *) body="$hold" ;;
esac
cat > "$work/payload/bin/run" <<RUN
$shebang
d="\${PKG_RECORD_DIR:?}"
# Off the inherited standard streams, which a test may be reading to their end.
exec >>"\$d/$name.out" 2>&1
env > "\$d/$name.env.\$\$"
for a in "\$@"; do printf '%s\\n' "\$a"; done > "\$d/$name.args.\$\$"
$pre
printf '%s %s %s %s %s\\n' "\$\$" "\$(date +%s%N)" "$version" "\$(pwd)" "\$*" >> "\$d/$name.starts"
$body
RUN
chmod 755 "$work/payload/bin/run"
[ "$kind" = app ] && cp "${APP_BINARY:?}" "$work/payload/bin/app"
cat > "$work/payload/install.sh" <<SCRIPT
{ echo "pwd=\$(pwd)"; env | grep '^DOVRA_' | sort; } > "\$PKG_RECORD_DIR/$name.install.$version"
SCRIPT
cat > "$work/payload/uninstall.sh" <<SCRIPT
{ echo "pwd=\$(pwd)"; env | grep '^DOVRA_' | sort; } > "\$PKG_RECORD_DIR/$name.uninstall.$version"
SCRIPT
echo "$name $version" > "$work/payload/data/file.txt"

executable='"executable":"bin/run",'
case "$kind" in
  installfails) echo 'exit 1' > "$work/payload/install.sh" ;;
  # The lifecycle script notes its shell's pid in <name>.<script>.pid and
  # waits for a shell of its own, which notes its pid in
  # <name>.<script>.child, then makes the FIFO <name>.<script>.wait and
  # blocks until it is written to.
  holdinstall|holduninstall)
    script="${kind#hold}.sh"
    cat > "$work/payload/$script" <<SCRIPT
echo \$\$ > "\$PKG_RECORD_DIR/$name.$script.pid"
sh -c 'echo \$\$ > "\$1.child"; mkfifo "\$1.wait"; read go < "\$1.wait"' sh "\$PKG_RECORD_DIR/$name.$script"
SCRIPT
    ;;
  # As holdinstall, but the script and the program it waits for ignore SIGTERM.
  stubborninstall)
    cat > "$work/payload/install.sh" <<SCRIPT
trap '' TERM
echo \$\$ > "\$PKG_RECORD_DIR/$name.install.sh.pid"
sh -c 'trap "" TERM; echo \$\$ > "\$1.child"; mkfifo "\$1.wait"; read go < "\$1.wait"' sh "\$PKG_RECORD_DIR/$name.install.sh"
SCRIPT
    ;;
  installtells) printf '%s\n' 'echo checking disk' 'echo disk check failed >&2' 'exit 3' > "$work/payload/install.sh" ;;
  installfloods)
    printf '%s\n' 'i=1; while [ $i -le 3000 ]; do echo "line $i of the check"; i=$((i + 1)); done; exit 2' \
      > "$work/payload/install.sh" ;;
  noexec) executable='' ;;
  missingexec) executable='"executable":"bin/absent",' ;;
  payloadmanifest) echo '{"from":"payload"}' > "$work/payload/manifest.json" ;;
  scriptoutside)
    rm "$work/payload/install.sh"
    ln -s "$OUTSIDE_DIR/install.sh" "$work/payload/install.sh" ;;
  symlink)
    ln -s "$OUTSIDE_DIR" "$work/art/evil"
    mkdir -p "$work/evil" && echo planted > "$work/evil/planted"
    tar -cf "$work/payload.tar" -C "$work/payload" . -C "$work" evil ;;
  hardlink)
    echo x > "$work/art/one" && ln "$work/art/one" "$work/art/two" ;;
  absexec) executable='"executable":"/bin/sleep",' ;;
  climbexec) executable='"executable":"../../../../../bin/sleep",' ;;
  fifo) mkfifo "$work/payload/data/pipe" ;;
  # 1.5 MB of zeros (a small artifact), then one more file.
  bigpayload)
    mkdir "$work/big" && head -c 1500000 /dev/zero > "$work/big/zeros" && echo last > "$work/big/last"
    tar -cf "$work/payload.tar" -C "$work/payload" . -C "$work/big" zeros last ;;
  chardev) mknod "$work/payload/data/mem" c 1 1 ;;
esac
[ -f "$work/payload.tar" ] || tar -cf "$work/payload.tar" -C "$work/payload" .
[ "$kind" = badpayload ] && echo 'not a tar archive' > "$work/payload.tar"

digest=$(sha256sum < "$work/payload.tar" | cut -d' ' -f1)
case "$kind" in
  nosum|badpayload) sum='' ;;
  upper) sum="\"sha256\":\"$(echo "$digest" | tr a-f A-F)\"," ;;
  badsum) sum='"sha256":"0000000000000000000000000000000000000000000000000000000000000000",' ;;
  *) sum="\"sha256\":\"$digest\"," ;;
esac
printf '{%s%s"name":"%s","version":"%s"}' "$executable" "$sum" "$name" "$version" > "$work/art/manifest.json"
[ "$kind" = badmanifest ] && printf '{"name":' > "$work/art/manifest.json"
mv "$work/payload.tar" "$work/art/payload.tar"
case "$kind" in
  nomanifest) rm "$work/art/manifest.json" ;;
  nopayload) rm "$work/art/payload.tar" ;;
esac

if [ "$kind" = notgzip ]; then
  echo 'plain text, no archive' > "$out"
else
  # gzip's fastest level: the app kind carries a whole program.
  tar -I 'gzip -1' -cf "$out" -C "$work/art" .
fi
