#!/bin/sh
# A private one-node Slurm cluster on this machine: munged with its own key, socket and files, and
# slurmctld and slurmd (as root) with a generated slurm.conf on private loopback ports, all in the
# folder given. Sourced by the cluster test:
#   . slurm_cluster.sh; cluster_start DIR CPUS; ...; cluster_stop
# cluster_start sets SLURM_CONF and returns 0 once the node takes jobs; it returns 77 with the
# reason on standard output when a cluster cannot be started here.

cluster_start() {
    C=$1
    cpus=$2
    for cmd in munged mungekey slurmctld slurmd sbatch squeue scancel sinfo; do
        command -v $cmd >/dev/null 2>&1 || PATH=$PATH:/usr/sbin command -v $cmd >/dev/null 2>&1 || {
            echo "skipped: $cmd is not installed (Debian: slurm-wlm munge)"
            return 77
        }
    done
    PATH=$PATH:/usr/sbin
    if [ "$(id -u)" != 0 ]; then
        echo "skipped: slurmd must run as root"
        return 77
    fi
    mkdir -p "$C/munge" "$C/state" "$C/spool" "$C/log"
    chmod 700 "$C/munge"
    mungekey --create --keyfile="$C/munge/munge.key" >/dev/null 2>&1 ||
        dd if=/dev/urandom of="$C/munge/munge.key" bs=1024 count=1 2>/dev/null
    chmod 600 "$C/munge/munge.key"
    munged --force --socket="$C/munge/socket" --key-file="$C/munge/munge.key" \
        --pid-file="$C/munge/munged.pid" --log-file="$C/log/munged.log" \
        --seed-file="$C/munge/seed" || {
        echo "skipped: munged does not start: $(tail -n 3 "$C/log/munged.log" 2>/dev/null)"
        return 77
    }
    # Two free ports on the loopback host.
    ports=$(python3 -c 'import socket
s=[socket.socket() for _ in range(2)]
[x.bind(("127.0.0.1",0)) for x in s]
print(" ".join(str(x.getsockname()[1]) for x in s))')
    set -- $ports
    cat >"$C/slurm.conf" <<CONF
ClusterName=tvtest
SlurmctldHost=localhost(127.0.0.1)
SlurmctldPort=$1
SlurmdPort=$2
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$C/munge/socket
CredType=cred/munge
StateSaveLocation=$C/state
SlurmdSpoolDir=$C/spool/%n
SlurmctldPidFile=$C/slurmctld.pid
SlurmdPidFile=$C/slurmd.pid
SlurmctldLogFile=$C/log/slurmctld.log
SlurmdLogFile=$C/log/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
SchedulerType=sched/builtin
ReturnToService=2
MpiDefault=none
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SlurmctldTimeout=30
SlurmdTimeout=30
MinJobAge=5
KillWait=2
PlugStackConfig=$C/plugstack.conf
NodeName=localhost NodeAddr=127.0.0.1 CPUs=$cpus State=UNKNOWN
PartitionName=tv Nodes=localhost Default=YES MaxTime=INFINITE State=UP
CONF
    : >"$C/plugstack.conf"
    export SLURM_CONF=$C/slurm.conf
    slurmctld -D -i >"$C/log/slurmctld.out" 2>&1 &
    echo $! >"$C/slurmctld.bg"
    slurmd -D -N localhost >"$C/log/slurmd.out" 2>&1 &
    echo $! >"$C/slurmd.bg"
    i=0
    while [ $i -lt 60 ]; do
        state=$(sinfo -h -n localhost -o %T 2>/dev/null || :)
        case "$state" in idle*) return 0 ;; esac
        sleep 0.5
        i=$((i + 1))
    done
    echo "skipped: the private cluster did not come up (node state '${state:-none}'):"
    tail -n 5 "$C/log/slurmctld.log" "$C/log/slurmd.log" 2>/dev/null
    cluster_stop
    return 77
}

cluster_stop() {
    for f in "$C/slurmd.bg" "$C/slurmctld.bg"; do
        [ -f "$f" ] && kill "$(cat "$f")" 2>/dev/null && rm -f "$f"
    done
    if [ -f "$C/munge/munged.pid" ]; then kill "$(cat "$C/munge/munged.pid")" 2>/dev/null || :; fi
    sleep 0.5
}
