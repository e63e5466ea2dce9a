# Shared by the parts of compare.sh (sourced, not run): medians and rows.

# The median of the numbers given as arguments.
qv_median() {
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan"; exit }
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# qv_row <workload> <our values...> -- <peer values...>: one table row with
# both medians and their ratio ours/peer.
qv_row() {
  local name=$1
  shift
  local ours=() peer=() side=ours
  for v in "$@"; do
    if [ "$v" = -- ]; then side=peer; continue; fi
    if [ $side = ours ]; then ours+=("$v"); else peer+=("$v"); fi
  done
  local a b
  a=$(qv_median "${ours[@]}")
  b=$(qv_median "${peer[@]}")
  awk -v n="$name" -v a="$a" -v b="$b" 'BEGIN {
    r = (b > 0) ? sprintf("%.2f", a / b) : "-"
    printf "%-48s | %12.2f | %12.2f | %6s\n", n, a, b, r }'
}
