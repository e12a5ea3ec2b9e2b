#!/usr/bin/env bash
# Prints the archive address of this system's Debian bookworm entry in the apt sources and its
# keyring when the entry names one ("URI [KEYRING]"); fails when there is none.
set -euo pipefail
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # deb822 stanzas: the first one whose suites hold plain "bookworm"
  line=$(awk '
    BEGIN { RS=""; FS="\n" }
    {
      u=""; k=""; s=""; t=""
      for (i = 1; i <= NF; i++) {
        if ($i ~ /^URIs:/) { u=$i; sub(/^URIs:[ \t]*/, "", u); sub(/[ \t].*/, "", u) }
        if ($i ~ /^Signed-By:/) { k=$i; sub(/^Signed-By:[ \t]*/, "", k) }
        if ($i ~ /^Suites:/) { s=" " $i " " }
        if ($i ~ /^Types:/) { t=" " $i " " }
      }
      if (t ~ /[ \t]deb[ \t]/ && s ~ /[ \t]bookworm[ \t]/ && u != "") { print u, k; exit }
    }' "$f") || true
  if [ -n "$line" ]; then echo "$line"; exit 0; fi
done
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  uri=$(awk '$1 == "deb" {
      n = 2; if ($2 ~ /^\[/) { while ($n !~ /\]$/) n++; n++ }
      if ($(n + 1) == "bookworm") { print $n; exit }
    }' "$f")
  if [ -n "$uri" ]; then echo "$uri"; exit 0; fi
done
echo "no Debian bookworm entry in the apt sources" >&2
exit 1
