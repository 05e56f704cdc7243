#!/bin/sh
# Quick start from a checkout: installs what the build needs on Debian or
# Ubuntu (as root), builds the package into .venv and runs one prompt
# through the example agent.
#
#     sh examples/quickstart.sh ["your prompt"]
#
# Not as root, with packages missing, it prints the command that installs
# them and exits with status 1, having changed nothing.
set -eu

say() { printf 'quickstart: %s\n' "$*" >&2; }
die() { say "$*"; exit 1; }

# Work in the checkout, wherever it is called from.
case $0 in
    */*) cd "${0%/*}/.." ;;
    *) cd .. ;;
esac
[ -f pyproject.toml ] && [ -f examples/quickstart.py ] ||
    die "run it from a checkout of the source tree: sh examples/quickstart.sh"

# Whether a Debian package is installed (not merely known to dpkg).
installed() {
    status=$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null) || return 1
    case $status in
        *" installed") return 0 ;;
    esac
    return 1
}

# The packages the build needs, for the python3 that will run the venv.
needed_packages() {
    # g++ rather than build-essential: the build needs no make (pip fetches
    # ninja from PyPI) and no dpkg-dev, and g++ brings the C library's
    # headers and x86_64-linux-gnu-g++, the compiler that Debian's python3
    # names for builds. A compiler chosen with CXX is the user's to provide.
    if [ -z "${CXX-}" ]; then
        echo g++
    fi
    if ! command -v python3 >/dev/null 2>&1; then
        # They bring Debian's python3 with them.
        echo python3-dev python3-venv
        return
    fi
    # Its version, and the file it runs from (where a venv's python3 leads).
    info=$(python3 -c 'import os, sys; print("%d.%d" % sys.version_info[:2]); print(os.path.realpath(sys.executable))') ||
        die "python3 does not run"
    version=${info%%"
"*}
    executable=${info#*"
"}
    # An interpreter that is not Debian's (built from source, pyenv, conda)
    # has headers and venv of its own.
    dpkg-query -S "$executable" >/dev/null 2>&1 || return 0
    default=$(dpkg-query -W -f='${Version}' python3 2>/dev/null) || default=
    case $default in
        "$version".*) echo python3-dev python3-venv ;;
        *) echo "python$version-dev" "python$version-venv" ;;
    esac
}

# Runs a command with its output kept back, shown only when it fails.
quietly() {
    "$@" </dev/null >"$log" 2>&1 || { cat "$log" >&2; die "'$*' failed"; }
}

if command -v dpkg-query >/dev/null 2>&1 && command -v apt-get >/dev/null 2>&1; then
    packages=$(needed_packages)
    missing=
    for package in $packages; do
        installed "$package" || missing="$missing $package"
    done
    missing=${missing# }
    if [ -n "$missing" ] && [ "$(id -u)" != 0 ]; then
        update_install="apt-get update && apt-get install -y --no-install-recommends $missing"
        if command -v sudo >/dev/null 2>&1; then
            how="with:"
            command="sudo apt-get update && sudo apt-get install -y --no-install-recommends $missing"
        elif command -v su >/dev/null 2>&1; then
            how="with:"
            command="su -c '$update_install'"
        else
            how="as root with:"
            command=$update_install
        fi
        say "the build needs the Debian packages $missing; install them $how"
        printf '\n    %s\n\n' "$command" >&2
        die "then run sh examples/quickstart.sh again"
    fi
    if [ -n "$missing" ]; then
        say "installing $missing (apt-get update and apt-get install)"
        log=$(mktemp)
        trap 'rm -f "$log"' EXIT
        quietly env DEBIAN_FRONTEND=noninteractive apt-get update -qq
        # shellcheck disable=SC2086 # package names, one word each
        quietly env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $missing
        rm -f "$log"
    fi
else
    say "not Debian or Ubuntu: the build needs a C++20 compiler (GCC 11 or later, or Clang)," \
        "the headers of python3 and its venv module; trying anyway"
fi

command -v python3 >/dev/null 2>&1 || die "needs python3 (3.9 or later) on PATH"

say "making .venv and installing the package into it (pip install .)"
python3 -m venv .venv
.venv/bin/pip install .

say "running examples/quickstart.py with the example agent"
if [ "$#" -gt 0 ]; then
    # The arguments, as one prompt.
    set -- "$*"
fi
TAVIK_BIN=examples/codex exec .venv/bin/python examples/quickstart.py "$@"
