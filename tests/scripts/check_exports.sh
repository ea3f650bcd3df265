#!/usr/bin/env bash
# A host loads many plug-ins, so the library must export its four entry points and nothing else.
# Reads an ELF library's dynamic symbols, or a Windows DLL's export table.
set -euo pipefail
library=$1
if [[ $library == *.dll ]]; then
    actual=$(x86_64-w64-mingw32-objdump -p "$library" \
        | awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && NF == 0 {on = 0}
               on {sub(/.*\] /, ""); print}' | sort)
else
    actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
fi
expected=$(printf '%s\n' createNxPlugin nxLibContext nxSdkVersion nxSetUnitTestOptions | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols of $library differ from the four entry points:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "exports of $library: $(echo $actual)"
