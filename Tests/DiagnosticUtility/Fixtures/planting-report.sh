#!/bin/sh
# Stands in for a subtask's program that, before it reports, puts something
# where the gathering is about to write its manifest: a folder, or a link to
# $KV_TEST_LINK_TARGET when that is set.
for staging in "$TMPDIR"/*/*/; do
    if [ -n "$KV_TEST_LINK_TARGET" ]; then
        ln -s "$KV_TEST_LINK_TARGET" "$staging.manifest.plist"
    else
        mkdir "$staging.manifest.plist"
    fi
done
echo "report for $1"
