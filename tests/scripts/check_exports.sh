#!/usr/bin/env bash
# A host loads many plug-ins, so the library must export its four entry points and nothing else.
set -euo pipefail
library=$1
actual=$(nm -D --defined-only "$library" | awk '{print $3}' | sort)
expected=$(printf '%s\n' createNxPlugin nxLibContext nxSdkVersion nxSetUnitTestOptions | sort)
if [ "$actual" != "$expected" ]; then
    echo "exported symbols of $library differ from the four entry points:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
fi
echo "exports of $library: $(echo $actual)"
