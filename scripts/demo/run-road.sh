#!/usr/bin/env bash
# One of the user's roads (scripts/demo/roads.py) as a ctest entry: the
# whole-process run, and once more when it fails. On a machine running
# several jobs per core the helper can read each of the simulated user's
# finishing double taps too late to trust its window (it says so and keeps
# recording), and the road's tries run out before anything is wrong with
# the helper. The first run's failure stays in the output; a second one
# fails the entry. Only the roads are run twice: every other entry counts
# at its first run.
#
#   run-road.sh road-START-END-FAULT
demo="$(dirname "${BASH_SOURCE[0]}")/run-demo.sh"
bash "$demo" --variant "$1"
status=$?
if [ "$status" = 0 ] || [ "$status" = 77 ]; then
  exit "$status"
fi
echo "road: $1 failed (status $status); run once more" >&2
exec bash "$demo" --variant "$1"
