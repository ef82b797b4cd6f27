#!/usr/bin/env bash
# Starts a one-node SLURM cluster on the loopback interface (munged, slurmctld and slurmd
# with their own key, configuration, state and ports in FOLDER), runs the command with
# SLURM_CONF set to that configuration, and stops the cluster again whatever the command did.
#
#   slurm_cluster.sh FOLDER -- command [arguments...]
#
# Exit status: the command's, or 77 when the cluster cannot start (the reason on stderr).
# Where a network namespace can be made, the whole run happens in one of its own, whose only
# interface is the loopback: the daemons then cannot be reached from outside at all, and
# their ports cannot collide with anyone's. Elsewhere they use loopback addresses only.
set -uo pipefail

if [ -z "${ZEM_SLURM_OWN_NETWORK:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  ZEM_SLURM_OWN_NETWORK=1 exec unshare --net -- "$0" "$@"
fi

folder="$(realpath -m "$1")"
shift
[ "${1:-}" = "--" ] && shift

cannot_start() {
  echo "SLURM cluster cannot start: $*" >&2
  exit 77
}

[ "$(id -u)" -eq 0 ] || cannot_start "the daemons need root (running as $(id -un))"
export PATH="$PATH:/usr/sbin:/sbin"
for program in munged slurmctld slurmd sbatch scontrol sinfo; do
  command -v "$program" >/dev/null || cannot_start "$program is not installed"
done

mkdir -p "$folder/munge" "$folder/state" "$folder/spool"
chmod 700 "$folder/munge"
if [ -n "${ZEM_SLURM_OWN_NETWORK:-}" ]; then
  # A fresh network namespace has its loopback interface down. The daemons look their
  # listening address up with AI_ADDRCONFIG, which finds nothing while 127.0.0.1 is the only
  # address: a second loopback address makes it answer.
  command -v ip >/dev/null || cannot_start "ip (iproute2) is not installed"
  ip link set lo up && ip addr add 127.0.0.2/8 dev lo ||
    cannot_start "cannot bring the loopback interface up"
fi

pids=()
stop_cluster() {
  scancel --full --quiet --user=root 2>/dev/null || true
  for name in slurmd slurmctld munged; do
    pidfile="$folder/$name.pid"
    if [ -s "$pidfile" ]; then
      kill "$(cat "$pidfile")" 2>/dev/null || true
    fi
  done
  # Wait for the daemons to go, so that the folder can be removed.
  for _ in $(seq 50); do
    alive=0
    for name in slurmd slurmctld munged; do
      pidfile="$folder/$name.pid"
      [ -s "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null && alive=1
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
}
trap stop_cluster EXIT

head -c 1024 /dev/urandom >"$folder/munge/munge.key"
chmod 400 "$folder/munge/munge.key"
socket="$folder/munge/munge.socket"
munged --force --key-file="$folder/munge/munge.key" --socket="$socket" \
  --pid-file="$folder/munged.pid" --log-file="$folder/munged.log" \
  --seed-file="$folder/munge/munged.seed" ||
  cannot_start "munged did not start: $(tail -n 3 "$folder/munged.log" 2>/dev/null)"

# Two free loopback ports for the controller and the node daemon.
read -r controller_port node_port < <(/usr/bin/python3 -c '
import socket
sockets = [socket.socket() for _ in range(2)]
for s in sockets:
    s.bind(("127.0.0.1", 0))
print(*(s.getsockname()[1] for s in sockets))')

host="$(hostname -s)"
cpus="$(nproc)"
memory_mb="$(awk '/^MemTotal/ {print int($2 / 1024 / 2)}' /proc/meminfo)"
cat >"$folder/slurm.conf" <<EOF
ClusterName=workflowtest
SlurmctldHost=$host(127.0.0.1)
SlurmctldPort=$controller_port
SlurmdPort=$node_port
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
CredType=cred/munge
AuthInfo=socket=$socket
StateSaveLocation=$folder/state
SlurmdSpoolDir=$folder/spool
SlurmctldPidFile=$folder/slurmctld.pid
SlurmdPidFile=$folder/slurmd.pid
SlurmctldLogFile=$folder/slurmctld.log
SlurmdLogFile=$folder/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
MpiDefault=none
SchedulerType=sched/backfill
SelectType=select/cons_tres
SelectTypeParameters=CR_Core_Memory
SlurmdParameters=config_overrides
ReturnToService=2
MinJobAge=600
KillWait=5
NodeName=$host NodeAddr=127.0.0.1 CPUs=$cpus RealMemory=$memory_mb State=UNKNOWN
PartitionName=workflowtest Nodes=$host Default=YES MaxTime=INFINITE State=UP
EOF
export SLURM_CONF="$folder/slurm.conf"

slurmctld -f "$SLURM_CONF" ||
  cannot_start "slurmctld did not start: $(tail -n 3 "$folder/slurmctld.log" 2>/dev/null)"
slurmd -f "$SLURM_CONF" ||
  cannot_start "slurmd did not start: $(tail -n 3 "$folder/slurmd.log" 2>/dev/null)"

state=""
for _ in $(seq 60); do
  for name in slurmctld slurmd; do
    kill -0 "$(cat "$folder/$name.pid" 2>/dev/null)" 2>/dev/null ||
      cannot_start "$name stopped: $(tail -n 3 "$folder/$name.log" 2>/dev/null)"
  done
  state="$(timeout 5 sinfo --noheader --format=%T 2>/dev/null | head -n 1)"
  [ "$state" = "idle" ] && break
  sleep 0.5
done
[ "$state" = "idle" ] ||
  cannot_start "the node did not come up (state '$state'): $(tail -n 3 "$folder/slurmd.log" 2>/dev/null)"

"$@"
