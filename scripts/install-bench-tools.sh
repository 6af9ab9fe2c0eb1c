#!/usr/bin/env bash
# Installs the tools that only the benchmarks use (wrk, nginx) on Debian 12.
# Run as root. Idempotent: nothing happens when they are already there.
set -euo pipefail

if [ -x /usr/bin/wrk ] && [ -x /usr/sbin/nginx ]; then
  echo "install-bench-tools.sh: ready"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-bench-tools.sh: run as root" >&2
  exit 1
fi
echo "install-bench-tools.sh: installing wrk and nginx"
# The benchmark starts nginx itself with its own configuration; keep the
# package from starting the system service on port 80.
if [ ! -e /usr/sbin/policy-rc.d ]; then
  printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends wrk nginx
echo "install-bench-tools.sh: ready"
