# The configuration of the build folders, said once. Source it; do not run it.
# test.sh, run.sh and windows-build.sh share build/: configured alike, a second command after
# the first builds nothing new.
configure_build() { # folder [sanitizers]
  local sanitize=${2:-}
  cmake -S . -B "$1" -G Ninja -DKAVRO_SANITIZE="$sanitize" \
    -DKAVRO_BUILD_BENCH="$([ -z "$sanitize" ] && echo ON || echo OFF)"
}
