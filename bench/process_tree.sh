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
