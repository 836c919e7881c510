#!/usr/bin/env bash
# The unlock prompts an idle program puts up, run by hand: bench/keyring_idle.sh [MINUTES] [CLOSE_MS]
# (defaults 10 and 30000). Starts the program (build/orlenta-integrator, scripts/build.sh builds
# it) on a virtual display, paired with the fake service and set up to print on a Posnet
# simulator, its device key in a private keyring (tests/support/with_secret_service.sh) that is
# locked, and whose every unlock prompt a stand-in person closes after CLOSE_MS; after MINUTES it
# prints how many prompts were put up, and when. Needs Xvfb, as the end-to-end tests do.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
minutes="${1:-10}"
close_ms="${2:-30000}"
for f in orlenta-integrator tests/refusing_prompter tests/fake_cloud_server tests/printer_sim_server; do
  [ -x "$build/$f" ] || { echo "no $build/$f: scripts/build.sh builds it" >&2; exit 2; }
done
export BENCH_BUILD="$build" BENCH_MINUTES="$minutes" ORLENTA_TEST_PROMPT_REFUSE_MS="$close_ms"
exec "$root/tests/support/with_secret_service.sh" --prompter "$build/tests/refusing_prompter" bash -c '
  set -euo pipefail
  pids=()
  trap "kill \${pids[*]} 2>/dev/null || true" EXIT
  # A device key in the keyring, and the public half the service knows it by.
  seed="$(head -c 32 /dev/urandom | basenc --base64url | tr -d "=\n")"
  printf %s "$seed" | secret-tool store --label="Orlenta-integrator device" service Orlenta-integrator account device
  # The public half on file only has to be a usable one: the key is never read while the keyring
  # stays locked.
  public="$(head -c 32 /dev/urandom | basenc --base64url | tr -d "=\n")"
  "$BENCH_BUILD/tests/fake_cloud_server" c-bench "$public" >"$HOME/service.out" 2>/dev/null & pids+=($!)
  "$BENCH_BUILD/tests/printer_sim_server" >"$HOME/printer.out" 2>/dev/null & pids+=($!)
  until grep -q "^port " "$HOME/service.out" 2>/dev/null && grep -q "^pty " "$HOME/printer.out" 2>/dev/null; do sleep 0.2; done
  port="$(sed -n "s/^port //p" "$HOME/service.out")"
  pty="$(sed -n "s/^pty //p" "$HOME/printer.out")"
  config="$HOME/config/com.orlenta.tessavo-extractor"
  mkdir -p "$config"
  # Paired, with a printer set.
  cat >"$config/connector.json" <<EOF
{"api_url":"http://127.0.0.1:$port","connector_id":"c-bench","public_key":"$public","identity":null}
EOF
  cat >"$config/fiscal.json" <<EOF
{"model":"posnet","connection":"usb","port":"$pty","host":"","tcp_port":0,"baud":9600,"cashier":"Anna","print_buyer":false}
EOF
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.Lock "[\"/org/freedesktop/secrets/collection/login\"]" >/dev/null
  # Every search of the keyring: how often the program asked for its key, beside the prompts.
  dbus-monitor --session "type=method_call,interface=org.freedesktop.Secret.Service,member=SearchItems" \
    >"$HOME/searches" 2>/dev/null & pids+=($!)
  Xvfb :97 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 & pids+=($!)
  sleep 1
  start=$(date +%s)
  DISPLAY=:97 XDG_CONFIG_HOME="$HOME/config" "$BENCH_BUILD/orlenta-integrator" >/dev/null 2>&1 & pids+=($!)
  : >"$HOME/prompt-times"
  seen=0
  while [ $(( $(date +%s) - start )) -lt $(( BENCH_MINUTES * 60 )) ]; do
    now=$(grep -c . "$HOME/prompts.log" || true)
    while [ "$seen" -lt "$now" ]; do seen=$((seen + 1)); echo "$(( $(date +%s) - start ))" >>"$HOME/prompt-times"; done
    sleep 1
  done
  echo "prompts in $BENCH_MINUTES idle minutes (each closed after $ORLENTA_TEST_PROMPT_REFUSE_MS ms): $seen, at s: $(tr "\n" " " <"$HOME/prompt-times")"
  echo "the program asked the keyring for its key $(grep -c "member=SearchItems" "$HOME/searches" || true) times"
'
