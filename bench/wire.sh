#!/usr/bin/env bash
# The wire side by side: pos-bridge against nginx answering the same bytes, on one machine.
#
#   bench/wire.sh [build-dir]          (default: build/ of this checkout; not run by CI)
#
# Both servers get the same RSA-2048 certificate, TLS 1.2 and 1.3, and are pinned to a CPU of
# their own; nginx runs one worker that answers `return 200` with the bytes of pos-bridge's
# reply to GET /v1/client?authCode=1. With NGINX_WORK=equal (the default) nginx also writes what
# pos-bridge writes per request: two unbuffered access logs whose lines have the lengths of
# pos-bridge's console line and request-log line; NGINX_WORK=plain keeps one default access log.
# The load generators run on other CPUs. Each measurement alternates the two servers, over ROUNDS
# short rounds, and prints requests per second, server CPU per request (from
# /proc/<pid>/task/*/schedstat) and the ratios, then the minimum, median and maximum of the
# per-round ratios:
#   keep-alive        wrk -t4 -c200 and wrk -t2 -c50
#   new connection    one request per connection (openssl s_time, HTTP/1.0): a full TLS 1.3
#                     handshake each time, and TLS 1.2 resumed with the session of the first
#                     (s_time -reuse does not resume under TLS 1.3); the share of connections
#                     that really resumed is printed, and the CPU per request is the server's
#                     CPU per connection, so a full handshake shows
#   memory            RSS per idle TLS connection with 5,000 open (one request made on each),
#                     and RSS after each of 5 rounds of 5,000 connections opened and closed
# wrk and nginx are installed from Debian when missing (apt-get, as root).
#
# Settings (environment): ROUNDS=10 DURATION=3 (seconds per run) SERVER_CPU=2 NGINX_CPU=3
# CLIENT_CPUS=6-13 SESSIONS=8 (parallel s_time clients) IDLE=5000 IDLE_ROUNDS=5
# NGINX_WORK=equal MODES="ka4 ka2 full resumed memory" (a subset runs only those).
# BASELINE=path/to/another/pos-bridge compares with that binary (an earlier build, say) in
# place of nginx, on NGINX_CPU, with the same rounds and ratios. BINARY= names the server binary
# (default build-dir/pos-bridge) and TARGET= the request (default /v1/client?authCode=1); with
# BASELINE both may be the test server, e.g. TARGET=/test/bytes?n=400000 for large replies.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
binary=${BINARY:-$build/pos-bridge}
ROUNDS=${ROUNDS:-10}
DURATION=${DURATION:-3}
SERVER_CPU=${SERVER_CPU:-2}
NGINX_CPU=${NGINX_CPU:-3}
CLIENT_CPUS=${CLIENT_CPUS:-6-13}
SESSIONS=${SESSIONS:-8}
IDLE=${IDLE:-5000}
IDLE_ROUNDS=${IDLE_ROUNDS:-5}
MODES=${MODES:-ka4 ka2 full resumed memory}
NGINX_WORK=${NGINX_WORK:-equal}
BASELINE=${BASELINE:-}
other=nginx
[[ -n $BASELINE ]] && other=baseline
TARGET=${TARGET:-/v1/client?authCode=1}

[[ -x $binary ]] || { echo "no server binary at $binary (build first)" >&2; exit 1; }

missing=()
command -v wrk >/dev/null || missing+=(wrk)
command -v python3 >/dev/null || missing+=(python3)
command -v pgrep >/dev/null || missing+=(procps)
[[ -n $BASELINE ]] || command -v nginx >/dev/null || [[ -x /usr/sbin/nginx ]] || missing+=(nginx)
if ((${#missing[@]})); then
  echo "installing ${missing[*]} from Debian" >&2
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[[ -z $BASELINE || -x $BASELINE ]] || { echo "no baseline binary at $BASELINE" >&2; exit 1; }

work=$(mktemp -d /tmp/wire-bench-XXXXXX)
pos_pid=""
nginx_pid=""
cleanup() {
  [[ -n $pos_pid ]] && kill "$pos_pid" 2>/dev/null || true
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/pos/certs" "$work/nginx/tmp" "$work/nginx/logs"
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost \
  -keyout "$work/pos/certs/key.pem" -out "$work/pos/certs/cert.pem" 2>/dev/null
cp -r "$work/pos/certs" "$work/nginx/certs"

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pos_port=$(free_port)
nginx_port=$(free_port)

start_pos() {
  (cd "$work/pos" && PORT=$pos_port BIND_ADDRESS=127.0.0.1 exec taskset -c "$SERVER_CPU" "$binary" \
    >"$work/pos/console.log" 2>&1) &
  pos_pid=$!
  for _ in $(seq 200); do grep -q "pairing code" "$work/pos/console.log" 2>/dev/null && return; sleep 0.05; done
  echo "pos-bridge did not start:" >&2; cat "$work/pos/console.log" >&2; exit 1
}

start_nginx() {
  if [[ -n $BASELINE ]]; then
    (cd "$work/nginx" && PORT=$nginx_port BIND_ADDRESS=127.0.0.1 exec taskset -c "$NGINX_CPU" "$BASELINE" \
      >"$work/nginx/console.log" 2>&1) &
    nginx_pid=$!
    for _ in $(seq 200); do grep -q "pairing code" "$work/nginx/console.log" 2>/dev/null && return; sleep 0.05; done
    echo "baseline did not start:" >&2; cat "$work/nginx/console.log" >&2; exit 1
  fi
  taskset -c "$NGINX_CPU" "$NGINX" -p "$work/nginx/" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  for _ in $(seq 200); do
    worker=$(pgrep -P "$nginx_pid" | head -1 || true)
    [[ -n $worker ]] && curl -sk -o /dev/null "https://127.0.0.1:$nginx_port/" && return
    sleep 0.05
  done
  echo "nginx did not start:" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1
}

stop_servers() {
  kill "$pos_pid" "$nginx_pid" 2>/dev/null || true
  wait "$pos_pid" "$nginx_pid" 2>/dev/null || true
  pos_pid="" nginx_pid=""
}

start_pos
# Another target's reply is compared by its digest; only a baseline can answer it.
fetch() { if [[ $TARGET == /v1/client* ]]; then curl -sk "$1"; else curl -skf "$1" | sha256sum; fi; }
[[ $TARGET == /v1/client* || -n $BASELINE ]] || { echo "TARGET=$TARGET needs BASELINE=" >&2; exit 1; }
reply=$(fetch "https://127.0.0.1:$pos_port$TARGET")
[[ $reply == \{* && $reply != *"'"* || $TARGET != /v1/client* ]] || { echo "unexpected reply: $reply" >&2; exit 1; }

# Lengths (with the newline) of the two lines pos-bridge writes for that request.
line_length() { LC_ALL=C awk -v t="GET ${TARGET%%\?*}" 'index($0, t) {n = length($0) + 1} END {print n + 0}' "$1"; }
for _ in $(seq 100); do
  console_length=$(line_length "$work/pos/console.log")
  request_log_length=$(line_length "$work/pos/logs/requests.log")
  ((console_length > 0 && request_log_length > 0)) && break
  sleep 0.05
done
((console_length > 0 && request_log_length > 0)) || { echo "pos-bridge wrote no request lines" >&2; exit 1; }

# nginx's two equal-work lines: its own fields, then a pad up to the length of ours. The fixed
# part is 25 + 1 + 9 + 1 + 3 + 1 + ${#TARGET} + 1 + 3 + 1 + 5 + 3 + 1 bytes ($time_iso8601, the peer,
# the method, the URI, the status, $request_time in seconds with "ms ", the newline).
fixed=$((54 + ${#TARGET}))
pad() { local n=$(($1 - fixed)); ((n > 0)) || n=0; printf '%*s' "$n" '' | tr ' ' x; }
if [[ $NGINX_WORK == equal ]]; then
  access_logs="log_format console escape=none '\$time_iso8601 \$remote_addr \$request_method \$request_uri \$status \${request_time}ms $(pad "$console_length")';
  log_format requests escape=none '\$time_iso8601 \$remote_addr \$request_method \$request_uri \$status \${request_time}ms $(pad "$request_log_length")';
  access_log $work/nginx/logs/console.log console;
  access_log $work/nginx/logs/requests.log requests;"
else
  access_logs="access_log $work/nginx/logs/access.log;"
fi

cat >"$work/nginx/nginx.conf" <<EOF
user root;
worker_processes 1;
worker_rlimit_nofile 65536;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 20000; }
http {
  $access_logs
  client_body_temp_path $work/nginx/tmp/body;
  proxy_temp_path $work/nginx/tmp/proxy;
  fastcgi_temp_path $work/nginx/tmp/fastcgi;
  uwsgi_temp_path $work/nginx/tmp/uwsgi;
  scgi_temp_path $work/nginx/tmp/scgi;
  keepalive_timeout 300s;
  keepalive_requests 100000000;
  server_tokens off;
  server {
    listen 127.0.0.1:$nginx_port ssl;
    ssl_certificate $work/pos/certs/cert.pem;
    ssl_certificate_key $work/pos/certs/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '$reply';
    }
  }
}
EOF
start_nginx
nginx_reply=$(fetch "https://127.0.0.1:$nginx_port$TARGET")
# The same bytes but for the time of the reply, which a baseline writes anew.
untimed() { sed -E 's/"serverTimestamp":"[^"]*"//' <<<"$1"; }
[[ $(untimed "$nginx_reply") == "$(untimed "$reply")" ]] || { echo "$other answers other bytes: $nginx_reply" >&2; exit 1; }
if [[ -z $BASELINE && $NGINX_WORK == equal ]]; then
  for log in console requests; do
    want=${console_length}
    [[ $log == requests ]] && want=$request_log_length
    got=$(line_length "$work/nginx/logs/$log.log")
    ((got == want)) || echo "warning: nginx's $log line has $got bytes, pos-bridge's $want" >&2
  done
fi

worker_pid() { if [[ -n $BASELINE ]]; then echo "$nginx_pid"; else pgrep -P "$nginx_pid" | head -1; fi; }
pid_of() { if [[ $1 == pos ]]; then echo "$pos_pid"; else worker_pid; fi; }
port_of() { if [[ $1 == pos ]]; then echo "$pos_port"; else echo "$nginx_port"; fi; }
cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{s += $1} END {printf "%.0f\n", s}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' /proc/"$1"/status; }

# One run: prints "<requests per second> <server CPU µs per request>".
run_mode() {
  local mode=$1 server=$2 pid port before after count seconds out
  pid=$(pid_of "$server")
  port=$(port_of "$server")
  before=$(cpu_ns "$pid")
  case $mode in
    ka4|ka2)
      local threads=4 connections=200
      [[ $mode == ka2 ]] && threads=2 connections=50
      out=$(taskset -c "$CLIENT_CPUS" wrk -t"$threads" -c"$connections" -d"${DURATION}s" "https://127.0.0.1:$port$TARGET")
      count=$(awk '/requests in/ {print $1}' <<<"$out")
      seconds=$(awk '/requests in/ {sub(/s,/, "", $4); print $4}' <<<"$out")
      ;;
    full|resumed)
      # -reuse resumes only under TLS 1.2: with TLS 1.3 s_time makes a full handshake each time.
      local flags=(-new)
      [[ $mode == resumed ]] && flags=(-reuse -tls1_2)
      local clients=()
      for i in $(seq "$SESSIONS"); do
        taskset -c "$CLIENT_CPUS" openssl s_time -connect "127.0.0.1:$port" -www "$TARGET" "${flags[@]}" \
          -time "$DURATION" >"$work/s_time.$i" 2>&1 &
        clients+=($!)
      done
      wait "${clients[@]}" || true
      count=$(cat "$work"/s_time.* | awk '/connections in .* real seconds/ {s += $1} END {print s+0}')
      seconds=$DURATION
      # s_time prints one character per connection: "r" when the session was resumed.
      if [[ $mode == resumed ]]; then
        local reused
        reused=$(cat "$work"/s_time.* | grep -vE 'connections|reuse|starting' | tr -cd r | wc -c)
        echo "  $server: $reused of $count connections resumed" >&2
      fi
      ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
  esac
  after=$(cpu_ns "$pid")
  awk -v n="$count" -v s="$seconds" -v c=$((after - before)) \
    'BEGIN {if (n == 0) {print "0 0"; exit} printf "%.0f %.1f\n", n / s, c / n / 1000}'
}

label() {
  case $1 in
    ka4) echo "keep-alive, wrk -t4 -c200" ;;
    ka2) echo "keep-alive, wrk -t2 -c50" ;;
    full) echo "new connection, TLS 1.3 full handshake ($SESSIONS x s_time -new)" ;;
    resumed) echo "new connection, TLS 1.2 resumed ($SESSIONS x s_time -tls1_2 -reuse)" ;;
  esac
}

if [[ -n $BASELINE ]]; then
  echo "pos-bridge on CPU $SERVER_CPU, baseline $BASELINE on CPU $NGINX_CPU, clients on $CLIENT_CPUS; $ROUNDS rounds of ${DURATION}s"
else
  echo "pos-bridge on CPU $SERVER_CPU, nginx $("$NGINX" -v 2>&1 | sed 's/.*\///') on CPU $NGINX_CPU, clients on $CLIENT_CPUS; $ROUNDS rounds of ${DURATION}s"
fi
echo "reply: ${#reply} bytes of JSON to GET $TARGET"
# The machine's pace drifts between rounds (shared hosts), so besides the ratio of the means
# each round's pair, measured back to back, gives a ratio of its own; their minimum, median and
# maximum follow ("min/med/max", requests per second, then CPU per request).
printf '%-56s %9s %9s %6s %8s %8s %6s  %-16s %-16s\n' "work" "pos req/s" "$other" "ratio" "pos us/r" "$other" \
  "ratio" "req/s min/med/max" "us/r min/med/max"
mean() { printf '%s\n' "$@" | awk '{s += $1} END {printf "%.1f", s / NR}'; }
round_ratios() {  # min/med/max over the rounds of pos / nginx; arguments: pos values, then nginx's
  local -a values=("$@")
  local n=$((${#values[@]} / 2)) i
  for ((i = 0; i < n; i++)); do
    awk -v p="${values[i]}" -v q="${values[i + n]}" 'BEGIN {printf "%.4f\n", (q > 0 ? p / q : 0)}'
  done | sort -g | awk '{v[NR] = $1} END {
    printf "%.2f/%.2f/%.2f", v[1], NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2, v[NR]}'
}
for mode in $MODES; do
  [[ $mode == memory ]] && continue
  pos_rates=() nginx_rates=() pos_cpus=() nginx_cpus=()
  for round in $(seq "$ROUNDS"); do
    order="pos nginx"
    ((round % 2 == 0)) && order="nginx pos"
    for server in $order; do
      read -r rate cpu < <(run_mode "$mode" "$server")
      echo "  round $round $mode ${server/nginx/$other}: $rate req/s, $cpu us CPU/req" >&2
      if [[ $server == pos ]]; then pos_rates+=("$rate"); pos_cpus+=("$cpu"); else nginx_rates+=("$rate"); nginx_cpus+=("$cpu"); fi
    done
  done
  pr=$(mean "${pos_rates[@]}") nr=$(mean "${nginx_rates[@]}") pc=$(mean "${pos_cpus[@]}") nc=$(mean "${nginx_cpus[@]}")
  rr=$(round_ratios "${pos_rates[@]}" "${nginx_rates[@]}") rc=$(round_ratios "${pos_cpus[@]}" "${nginx_cpus[@]}")
  awk -v l="$(label "$mode")" -v pr="$pr" -v nr="$nr" -v pc="$pc" -v nc="$nc" -v rr="$rr" -v rc="$rc" 'BEGIN {
    printf "%-56s %9.0f %9.0f %6.2f %8.1f %8.1f %6.2f  %-16s %-16s\n", l, pr, nr, (nr > 0 ? pr / nr : 0), pc, nc,
      (nc > 0 ? pc / nc : 0), rr, rc}'
done

if [[ " $MODES " == *" memory "* ]]; then
  # Fresh servers, so that the figures are not those of the runs above.
  stop_servers
  start_pos
  start_nginx
  ulimit -n 65536 2>/dev/null || true
  cc -O2 -o "$work/wire_idle" "$root/bench/wire_idle.c" -lssl -lcrypto
  for server in pos nginx; do
    pid=$(pid_of "$server")
    port=$(port_of "$server")
    base=$(rss_kb "$pid")
    coproc IDLER { taskset -c "$CLIENT_CPUS" "$work/wire_idle" "$port" "$IDLE" "$IDLE_ROUNDS"; }
    closed=()
    for round in $(seq "$IDLE_ROUNDS"); do
      read -r line <&"${IDLER[0]}"
      [[ $line == open* ]] || { echo "idle client: $line" >&2; exit 1; }
      [[ $round == 1 ]] && open_rss=$(rss_kb "$pid")
      echo >&"${IDLER[1]}"
      read -r line <&"${IDLER[0]}"
      closed+=("$(rss_kb "$pid")")
    done
    wait "$IDLER_PID" 2>/dev/null || true
    per=$(awk -v a="$open_rss" -v b="$base" -v n="$IDLE" 'BEGIN {printf "%.1f", (a - b) / n}')
    eval "${server}_per=$per"
    eval "${server}_rounds=\"$base -> ${closed[*]}\""
    eval "${server}_growth=$(awk -v f="${closed[0]}" -v l="${closed[-1]}" 'BEGIN {printf "%.3f", l / f}')"
  done
  echo
  echo "RSS per idle TLS connection at $IDLE: pos-bridge ${pos_per} KB, $other ${nginx_per} KB, ratio $(awk -v p="$pos_per" -v n="$nginx_per" 'BEGIN {printf "%.2f", p / n}')"
  echo "RSS in KB, at start -> after each of $IDLE_ROUNDS rounds of $IDLE connections opened and closed:"
  echo "  pos-bridge $pos_rounds   (last / first round: $pos_growth)"
  printf "  %-10s %s   (last / first round: %s)\n" "$other" "$nginx_rounds" "$nginx_growth"
fi
