# Signals from a test script to processes it started, sent only while each
# is still the process meant. Sourced by the scripts.
#
# Bash reaps an ended background job on its own, at any moment; from then on
# the kernel may give its pid to any new process on the machine, and with a
# pid_max of 32768 and a busy test suite that happens within seconds. A
# `kill "$pid"` after that ends another test's program. A pid is taken as
# still meant while /proc names its parent as the process that started it:
# a pid handed out again has a parent of its own. (Before its parent reaps
# it an ended process is a zombie, which a signal cannot harm.)

# True when PID is a child of PARENT ($$ for this script's own jobs).
child_of() {
  local stat
  read -r stat 2>/dev/null <"/proc/$2/stat" || return 1
  stat=${stat##*) }  # after the command's name: state ppid ...
  stat=${stat#* }
  [ "${stat%% *}" = "$1" ]
}

# signal_children PARENT SIGNAL PID...: sends SIGNAL (as kill takes it,
# -TERM) to each PID that is still a child of PARENT.
signal_children() {
  local parent=$1 signal=$2 pid
  shift 2
  for pid in "$@"; do
    if child_of "$parent" "$pid"; then
      kill "$signal" "$pid" 2>/dev/null || true
    fi
  done
}
