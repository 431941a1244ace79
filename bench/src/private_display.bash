# Sourced by the window benchmarks (bench/bridge, bench/memory, bench/startup).
#
# run_on_private_display COMMAND...: runs COMMAND under xvfb-run (an X display
# of its own, 1920x1080x24) with a session bus of its own. xvfb-run ends its
# server without waiting for it; this waits until the server is gone, so that
# the display's lock file and socket are removed when the benchmark ends.
# Returns COMMAND's status.
run_on_private_display() {
  local pidfile pid status=0
  pidfile=$(mktemp)
  # The server's lock file holds its process id.
  xvfb-run -a -s '-screen 0 1920x1080x24' bash -c '
    tr -d " " <"/tmp/.X${DISPLAY#:}-lock" >"$1"
    shift
    exec dbus-run-session -- "$@"' run_on_private_display "$pidfile" "$@" || status=$?
  pid=$(cat "$pidfile")
  rm -f "$pidfile"
  if [[ -n $pid ]]; then
    for _ in $(seq 200); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.05
    done
  fi
  return "$status"
}
