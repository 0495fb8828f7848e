#!/bin/bash
# scripts/install-deps.sh against stand-ins for the package tools: which
# packages it finds missing, whom it asks to install them, and what it says to
# a user who cannot. Nothing is installed: apt-get, sudo, dpkg-query and id
# are stand-ins, the only programs on PATH.
#   installdeps_test.sh SOURCE-DIR
set -u
SRC=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
. "$SRC/tests/support/checks.sh"

# A machine: UID, the packages it lacks ("all": a fresh root with none of
# them), and whether sudo is there.
machine() {
  rm -rf "$scratch/bin" "$scratch/calls"
  mkdir -p "$scratch/bin"
  for tool in sed env; do ln -s "$(command -v $tool)" "$scratch/bin/$tool"; done
  printf '#!/bin/sh\necho %s\n' "$1" >"$scratch/bin/id"
  cat >"$scratch/bin/dpkg-query" <<EOF
#!/bin/sh
for last; do :; done
case " $2 " in
  " all ") exit 1 ;;
  *" \$last "*) printf 'not-installed' ;;
  *) printf 'installed' ;;
esac
EOF
  printf '#!/bin/sh\necho "apt-get $*" >>"%s"\n' "$scratch/calls" >"$scratch/bin/apt-get"
  if [ "$3" = sudo ]; then
    printf '#!/bin/sh\necho "sudo $1" >>"%s"\nexec "$@"\n' "$scratch/calls" >"$scratch/bin/sudo"
  fi
  chmod +x "$scratch/bin"/*
  (PATH="$scratch/bin" "$(command -v sh)" "$SRC/scripts/install-deps.sh" >"$scratch/out" 2>"$scratch/err")
  rc=$?
  calls=$(cat "$scratch/calls" 2>/dev/null)
  said=$(cat "$scratch/out" "$scratch/err")
}

# name | uid | missing | sudo | want rc | want said (glob) | want calls (glob)
while IFS='|' read -r name uid missing sudo want_rc want_said want_calls; do
  [ -n "$name" ] || continue
  machine "$uid" "$missing" "$sudo"
  [ "$rc" = "$want_rc" ]
  expect "$name: exit status" $? "rc=$rc (want $want_rc), said: $said"
  # shellcheck disable=SC2053
  [[ "$said" == $want_said ]]
  expect "$name: what it says" $? "said: $said"
  # shellcheck disable=SC2053
  [[ "$calls" == $want_calls ]]
  expect "$name: package tool calls" $? "calls: '$calls'"
done <<'EOF'
a user without sudo, nothing missing|1000|-|none|0|*nothing to do*|
a user without sudo, one package missing|1000|librsvg2-common|none|1|*librsvg2-common*apt-get?install*librsvg2-common*|
a user with sudo, one package missing|1000|xdotool|sudo|0|*xdotool*|sudo env*apt-get update*apt-get install*--no-install-recommends xdotool
root, one package missing|0|xdotool|none|0|*xdotool*|apt-get update*apt-get install*--no-install-recommends xdotool
a fresh root: the toolkit's theme comes too|0|all|none|0|*|*apt-get install*librsvg2-common*shared-mime-info*adwaita-icon-theme*
EOF

expect_summary
