# Sourced by the build scripts: the number of build and test jobs, from JOBS, or the CPUs this
# process may run on (nproc). Sets `jobs`.
jobs=${JOBS:-$(nproc)}
if ! [[ $jobs =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): JOBS must be a whole number of jobs, 1 or more, not '$jobs'" >&2
  exit 2
fi
