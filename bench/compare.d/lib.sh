# shellcheck shell=bash
# Shared by compare.sh and its parts (sourced, not run): the settings with
# their defaults, so that a part also runs alone, and the table's rows.

QV_ROOT=${QV_ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
QV_BUILD=${QV_COMPARE_BUILD:-${QV_BUILD:-$QV_ROOT/build/compare}}
QV_ROUNDS=${QV_ROUNDS:-5}
QV_SECONDS=${QV_SECONDS:-2}
QV_SERVER_CPU=${QV_SERVER_CPU:-2}
QV_CLIENT_CPU=${QV_CLIENT_CPU:-3}
# The client side of the rows with many client threads: a set of cores, so
# that those rows measure the servers and not the clients' contention; by
# default CPUs 0-3 other than the server's.
if [ -z "${QV_CLIENT_CPUS:-}" ]; then
  QV_CLIENT_CPUS=$(for cpu in 0 1 2 3; do [ "$cpu" = "$QV_SERVER_CPU" ] || echo "$cpu"; done |
                   paste -sd,)
fi
QV_GOALS=${QV_GOALS:-$QV_ROOT/bench/compare.d/goals.txt}
export QV_ROOT QV_BUILD QV_ROUNDS QV_SECONDS QV_SERVER_CPU QV_CLIENT_CPU QV_CLIENT_CPUS QV_GOALS

qv_fail() {
  echo "compare: $*" >&2
  exit 1
}

# The table's head; its columns are the rows' (qv_row).
qv_header() {
  local extra=""
  [ "${QV_ROUND_RATIOS:-0}" = 1 ] && extra=" | per-round ratios"
  printf '%-48s | %12s | %12s | %6s | %11s | %7s | %-7s%s\n' \
         workload ours peer ratio spread goal met "$extra"
  local width line=""
  for width in 48 12 12 6 11 7 7; do
    line+="$(printf -- '-%.0s' $(seq "$width"))-|-"
  done
  printf '%s\n' "${line%-|-}"
}

# qv_row <workload> <our values...> -- <peer values...>: one row, with the
# values of each round in round order on both sides. ours and peer are the
# medians of the rounds; ratio is the median of the per-round ratios
# ours/peer and spread their range (min-max); goal and met come from
# QV_GOALS. QV_ROUND_RATIOS=1 adds every round's ratio. QV_JUDGED, when set,
# names a file that collects the workloads judged against a goal.
qv_row() {
  local name=$1
  shift
  local ours=() peer=() side=ours
  for v in "$@"; do
    if [ "$v" = -- ]; then side=peer; continue; fi
    if [ $side = ours ]; then ours+=("$v"); else peer+=("$v"); fi
  done
  local goal=""
  if [ -f "$QV_GOALS" ]; then
    goal=$(awk -F'|' -v n="$name" '!/^#/ && NF == 2 {
             w = $1; sub(/^ +/, "", w); sub(/ +$/, "", w)
             g = $2; gsub(/^ +| +$/, "", g)
             if (w == n) { print g; exit } }' "$QV_GOALS")
  fi
  if [ -n "$goal" ] && [ -n "${QV_JUDGED:-}" ]; then echo "$name" >>"$QV_JUDGED"; fi
  awk -v n="$name" -v o="${ours[*]}" -v p="${peer[*]}" -v goal="$goal" \
      -v rounds="${QV_ROUND_RATIOS:-0}" '
    function median(a, k,   i, j, t) {
      for (i = 2; i <= k; ++i) for (j = i; j > 1 && a[j - 1] > a[j]; --j) {
        t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      if (k == 0) return "nan"
      return (k % 2) ? a[(k + 1) / 2] : (a[k / 2] + a[k / 2 + 1]) / 2
    }
    function show(v) { return v == "nan" ? "-" : (v >= 1000 ? sprintf("%.0f", v) : sprintf("%.2f", v)) }
    BEGIN {
      no = split(o, os, " "); np = split(p, ps, " ")
      for (i = 1; i <= no; ++i) oc[i] = os[i]
      for (i = 1; i <= np; ++i) pc[i] = ps[i]
      k = 0; list = ""; lo = ""; hi = ""
      for (i = 1; i <= no && i <= np; ++i) {
        if (ps[i] <= 0) continue
        r = os[i] / ps[i]; ratios[++k] = r
        list = list sprintf("%s%.2f", (k > 1 ? " " : ""), r)
        if (lo == "" || r < lo) lo = r
        if (hi == "" || r > hi) hi = r
      }
      ratio = median(ratios, k)
      met = "-"
      if (goal != "" && k > 0) {
        # Judged as printed: a ratio shown as 1.10 meets >= 1.1.
        split(goal, g, " "); shown = sprintf("%.2f", ratio) + 0
        ok = (g[1] == ">=") ? shown >= g[2] + 0 : shown <= g[2] + 0
        met = ok ? "met" : "NOT MET"
      }
      printf "%-48s | %12s | %12s | %6s | %11s | %7s | %-7s", n, show(median(oc, no)),
             show(median(pc, np)), k ? sprintf("%.2f", ratio) : "-",
             k ? sprintf("%.2f-%.2f", lo, hi) : "-", goal == "" ? "-" : goal, met
      if (rounds == 1) printf " | %s", list
      printf "\n"
    }'
}
