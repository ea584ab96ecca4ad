#!/usr/bin/env bash
# The layer check (scripts/check_layers.sh) on small trees of its own: each case is one include
# in a tree of empty modules, and the check must pass it, or fail naming the file that made it.
# Usage: check_layers_test.sh <check_layers.sh>
set -uo pipefail
check=${1:?usage: check_layers_test.sh <check_layers.sh>}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0

# A tree with one module in each layer's folder, so that any include has somewhere to go.
make_tree() {
  local tree=$1 module
  for module in base/app_error base/text records/state assembly/setup assembly/startup_files \
    records/background base/platform/desktop base/strict_json records/pipeline_store records/note \
    domain/auth/id_token domain/vocab/vocab_text domain/notices/notices commands/dispatch \
    commands/notes_text/vocab linux/x11_keys shell/bridge; do
    mkdir -p "$tree/src/$(dirname "$module")"
    : >"$tree/src/$module.hpp"
  done
  : >"$tree/src/main.cpp"
}

# expect <case> <pass|fail> <file> <included>: <file> includes <included>, nothing else does.
expect() {
  local name=$1 want=$2 file=$3 included=$4 tree output status
  tree="$work/$name"
  make_tree "$tree"
  mkdir -p "$tree/$(dirname "$file")"
  printf '#pragma once\n\n#include "%s"\n' "$included" >>"$tree/$file"
  output=$(bash "$check" "$tree" 2>&1)
  status=$?
  if [[ $want == pass && $status -eq 0 && -z $output ]]; then
    passed=$((passed + 1))
  elif [[ $want == fail && $status -eq 1 && $output == *"$file:3: includes \"$included\""* ]]; then
    passed=$((passed + 1))
  else
    echo "FAILED $name: expected the check to $want; status $status, output:"
    echo "$output"
    failed=$((failed + 1))
  fi
}

# Down the layers, and within one.
expect command_uses_domain pass src/commands/notes_text/vocab.cpp domain/vocab/vocab_text.hpp
expect domain_uses_state pass src/domain/auth/id_token.cpp records/state.hpp
expect records_use_base pass src/records/note.cpp base/strict_json.hpp
expect error_uses_base_library pass src/base/app_error.cpp base/text.hpp
expect include_beside_the_file pass src/shell/channel.cpp bridge.hpp
expect linux_uses_interface pass src/linux/x11_keys.cpp base/platform/desktop.hpp
expect shell_uses_linux pass src/shell/bridge.cpp linux/x11_keys.hpp
expect main_uses_everything pass src/main.cpp shell/bridge.hpp
# Only the assembly reaches the commands.
expect setup_assembles_commands pass src/assembly/setup.cpp commands/dispatch.hpp
expect startup_files_assemble_commands pass src/assembly/startup_files.cpp commands/dispatch.hpp
expect lib_reaches_commands fail src/base/text.cpp commands/dispatch.hpp
expect background_reaches_commands fail src/records/background.cpp commands/dispatch.hpp
# Up the layers.
expect domain_registers_commands fail src/domain/vocab/vocab_text.hpp commands/dispatch.hpp
expect records_use_state_of_lib pass src/records/pipeline_store.cpp records/state.hpp
expect base_uses_records fail src/base/platform/desktop.hpp records/note.hpp
expect base_uses_shared_state fail src/base/text.hpp records/state.hpp
expect commands_use_assembly fail src/commands/dispatch.cpp assembly/setup.hpp
expect commands_use_linux fail src/commands/dispatch.cpp linux/x11_keys.hpp
expect shell_uses_commands fail src/shell/bridge.hpp commands/dispatch.hpp
expect linux_uses_records fail src/linux/x11_keys.cpp records/note.hpp

# A file outside every layer is named too.
tree="$work/unplaced"
make_tree "$tree"
mkdir -p "$tree/src/extras"
: >"$tree/src/extras/thing.cpp"
output=$(bash "$check" "$tree" 2>&1)
if [[ $? -eq 1 && $output == *"src/extras/thing.cpp: sits in no layer"* ]]; then
  passed=$((passed + 1))
else
  echo "FAILED unplaced: a file in no layer passed the check: $output"
  failed=$((failed + 1))
fi

echo "$passed passed, $failed failed"
[[ $failed -eq 0 ]]
