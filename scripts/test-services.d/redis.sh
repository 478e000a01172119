# Sourced by scripts/test.sh: starts a private redis-server on a free loopback port in a temporary
# folder and exports DORSK_TEST_REDIS_ADDRESS for the tests of the online database.
if command -v redis-server >/dev/null 2>&1; then
    skopa_redis_dir=$(mktemp -d "${TMPDIR:-/tmp}/skopa-redis.XXXXXX")
    skopa_redis_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
    redis-server --port "$skopa_redis_port" --bind 127.0.0.1 --dir "$skopa_redis_dir" \
        --save '' --appendonly yes --appendfsync always --daemonize no \
        --logfile "$skopa_redis_dir/redis.log" >/dev/null 2>&1 &
    skopa_redis_pid=$!
    skopa_redis_ready=0
    for _ in $(seq 1 100); do
        if redis-cli -h 127.0.0.1 -p "$skopa_redis_port" ping 2>/dev/null | grep -q PONG; then
            skopa_redis_ready=1
            break
        fi
        sleep 0.05
    done
    skopa_stop_redis() {
        kill "$skopa_redis_pid" 2>/dev/null || true
        wait "$skopa_redis_pid" 2>/dev/null || true
        rm -rf "$skopa_redis_dir"
    }
    skopa_cleanup+=(skopa_stop_redis)
    if [ "$skopa_redis_ready" = 1 ]; then
        export DORSK_TEST_REDIS_ADDRESS="127.0.0.1:$skopa_redis_port"
    else
        echo "note: redis-server did not start; the Redis tests skip themselves" >&2
    fi
else
    echo "note: redis-server is not installed; the Redis tests skip themselves" >&2
fi
