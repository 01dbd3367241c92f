# Sourced by tools/test-trees and tools/stress-tests (POSIX sh: dash and bash):
# the three build trees, how their tests run, and a background job that ends
# with its whole process group.
#
# Environment: JOBS (build jobs), SANITIZER_COMPILERS (the sanitizer trees'
# compiler settings, as cmake -D arguments).

JOBS=${JOBS:-$(nproc)}
SANITIZER_COMPILERS=${SANITIZER_COMPILERS:-}

tree_dir() {
  case $1 in
    normal) echo build ;;
    asan) echo build-asan ;;
    tsan) echo build-tsan ;;
    *) echo "unknown tree '$1' (normal, asan or tsan)" >&2; exit 2 ;;
  esac
}

configure_tree() {
  dir=$(tree_dir "$1")
  case $1 in
    normal) set -- -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
    asan) set -- $SANITIZER_COMPILERS -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=address -DVM_BUILD_BENCH=OFF ;;
    tsan) set -- $SANITIZER_COMPILERS -DCMAKE_BUILD_TYPE=Debug -DVM_SANITIZE=thread -DVM_BUILD_BENCH=OFF \
            -DVM_TEST_LABEL=concurrency ;;
  esac
  cmake -S . -B "$dir" -G Ninja "$@"
}

# The build of a tree the tests need.
tree_build_command() {
  echo "cmake --build $(tree_dir "$1") -j $JOBS"
}

# run_tree_tests TREE JOBS [CTEST ARGUMENT ...]: the tree's tests through
# ctest, with the tree's sanitizer settings; fails as ctest fails.
run_tree_tests() {
  name=$1
  jobs=$2
  shift 2
  dir=$(tree_dir "$name")
  case $name in
    normal) (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 300 "$@") ;;
    asan) (cd "$dir" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1 \
             ctest --output-on-failure -j "$jobs" --timeout 300 "$@") ;;
    tsan) (cd "$dir" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
             ctest --output-on-failure -j "$jobs" --timeout 300 -L concurrency --no-tests=ignore "$@") ;;
  esac
}

# Background jobs: each runs in a process group of its own, whose id is the
# job's pid (a background job of a shell without job control leads no group,
# so setsid does not fork). `kill -SIG -PGID` is the form dash and bash both
# take; dash refuses `--` before a negative pid.
background_pids=""

# start_background LOG COMMAND [NICE]: runs the shell command COMMAND (which
# may call the functions of this file) in a group of its own at niceness NICE
# (0 by default), its output to LOG, or to this shell's output when LOG is
# "-"; its pid is left in $last_background_pid.
start_background() {
  set -- "$1" ". ./tools/tree-lib.sh && $2" "${3:-0}"
  if [ "$1" = - ]; then
    setsid nice -n "$3" sh -c "$2" &
  else
    mkdir -p "$(dirname "$1")"
    setsid nice -n "$3" sh -c "$2" >"$1" 2>&1 &
  fi
  last_background_pid=$!
  background_pids="$background_pids $last_background_pid"
}

# run_in_group COMMAND: runs the shell command COMMAND in a group of its own
# and waits for it, so that a signal to this shell is handled at once (its
# traps end the group) instead of after the command; returns its status.
run_in_group() {
  start_background - "$1"
  group_pid=$last_background_pid
  group_status=0
  wait "$group_pid" || group_status=$?
  forget_background "$group_pid"
  return "$group_status"
}

# group_alive PGID: whether any process of the group is left, other than
# zombies (the job's own pid stays one until it is waited for).
group_alive() {
  ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { alive = 1 } END { exit !alive }'
}

# end_groups PGID...: SIGTERM to each whole group, SIGKILL to what is left of
# them after 5 s; returns once no process of them is left.
end_groups() {
  for g in "$@"; do kill -TERM "-$g" 2>/dev/null || true; done
  tries=0
  while [ "$tries" -lt 50 ] && any_group_alive "$@"; do
    sleep 0.1
    tries=$((tries + 1))
  done
  for g in "$@"; do kill -KILL "-$g" 2>/dev/null || true; done
  while any_group_alive "$@"; do sleep 0.1; done
  for g in "$@"; do wait "$g" 2>/dev/null || true; done
}

any_group_alive() {
  for g in "$@"; do
    ! group_alive "$g" || return 0
  done
  return 1
}

# forget_background PGID: the job ended on its own and was waited for.
forget_background() {
  remaining=""
  for p in $background_pids; do
    [ "$p" = "$1" ] || remaining="$remaining $p"
  done
  background_pids=$remaining
}

# stop_backgrounds: ends every background job still running (the EXIT trap).
stop_backgrounds() {
  # shellcheck disable=SC2086
  [ -z "$background_pids" ] || end_groups $background_pids
  background_pids=""
}
