# shellcheck shell=bash
# Shared by the benchmark scripts.

# The pids of process $1 and of every process under it.
process_tree() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = p
        while (q != root && q in parent && parent[q] != q && parent[q] != 0) q = parent[q]
        if (q == root) print p
      }
    }'
}

# "<pid> <name> <utime + stime ticks>" for every process of tree $1.
cpu_ticks() {
  local pid stat rest fields name
  for pid in $(process_tree "$1"); do
    stat=$(<"/proc/$pid/stat") 2>/dev/null || continue
    rest=${stat##*) }
    read -ra fields <<<"$rest"
    name=${stat#*(}
    name=${name%)*}
    echo "$pid ${name// /_} $((fields[11] + fields[12]))"
  done
}

# CPU seconds between two cpu_ticks readings $1 and $2 (files), in total ("@total") and per
# process name; a process born in between counts from zero.
cpu_between() {
  awk -v hz="$(getconf CLK_TCK)" '
    FNR == NR { before[$1] = $3; next }
    { d = ($3 - ($1 in before ? before[$1] : 0)) / hz; by[$2] += d; total += d }
    END { for (n in by) printf "%s %.3f\n", n, by[n]; printf "@total %.3f\n", total }' "$1" "$2"
}

# The median of the numbers on standard input, one a line; nothing when there are none.
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR) print NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
