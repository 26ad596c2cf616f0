# shellcheck shell=bash
# Debian's source packages of the release this machine runs, fetched with apt working in a
# private folder: its own source entries, package lists and cache under $APT_DIR, so nothing
# under /etc/apt or /var/lib/apt is written and no root is needed. Keyrings, proxies and the rest
# of apt's configuration are the machine's own. The Windows libraries' build
# (scripts/windows/build-deps.sh) and the portable Linux build's libcurl fetch their sources here.
#
# Usage (sourced):  APT_DIR=<folder>; . scripts/deps/debian-sources.sh
#                   debian_sources_update              source entries and package lists
#                   debian_source_fetch PKG DEST       the newest whole PKG's .dsc and files into DEST

APT_OPTS=(
  -o Dir::Etc::SourceList="$APT_DIR/sources.list"
  -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d"
  -o Dir::State::Lists="$APT_DIR/lists"
  -o Dir::Cache="$APT_DIR/cache"
  # as root, apt hands downloads to its _apt user, which cannot write into $APT_DIR
  -o APT::Sandbox::User="$(id -un)"
)

# The key an apt source entry is signed with ("" when it names none): from the Nth stanza of a
# deb822 file, or from the options of line N of a one-line file (apt's "file:N").
debian_entry_signed_by() {
  local file=${1%:*} n=${1##*:}
  case "$file" in
    *.sources)
      awk -v want="$n" '
        /^[ \t]*#/ { next }
        /^[ \t]*$/ { inside = 0; next }
        !inside { count++; inside = 1 }
        count == want && tolower($0) ~ /^signed-by:/ { sub(/^[^:]*:[ \t]*/, ""); print; exit }' "$file"
      ;;
    *)
      sed -n "${n}p" "$file" | sed -En 's/.*\[[^]]*signed-by=([^] ]+).*/\1/p'
      ;;
  esac
}

# A deb-src entry for every binary-package entry of this release that the machine's apt has
# (bookworm, bookworm-updates, bookworm-security, ...), each with the key its entry is signed
# with; then apt's package lists for them.
debian_sources_update() {
  local codename uri suite components entry key list=$APT_DIR/sources.list.d/deb-src.sources
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [ -n "$codename" ] || { echo "/etc/os-release names no VERSION_CODENAME" >&2; return 1; }
  rm -rf "$APT_DIR/sources.list.d"
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/lists/partial" "$APT_DIR/cache/archives/partial"
  : > "$APT_DIR/sources.list"
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)' 'Identifier: Packages' |
    awk -v c="$codename" '$2 == c || index($2, c "-") == 1' | sort -u |
    awk '{ k = $1 " " $2; if (!(k in comp)) { order[++n] = k; entry[k] = $4 }
           if (index(" " comp[k] " ", " " $3 " ") == 0) comp[k] = comp[k] (comp[k] == "" ? "" : " ") $3 }
         END { for (i = 1; i <= n; i++) print order[i], entry[order[i]], comp[order[i]] }' |
    while read -r uri suite entry components; do
      key=$(debian_entry_signed_by "$entry")
      printf 'Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n' "$uri" "$suite" "$components"
      [ -z "$key" ] || printf 'Signed-By: %s\n' "$key"
      echo
    done > "$list"
  grep -q '^Types: deb-src' "$list" || {
    echo "no apt entry for '$codename' found to derive a deb-src entry from (apt-get indextargets)" >&2
    return 1
  }
  apt-get "${APT_OPTS[@]}" update
}

# The .dsc file apt would fetch for a request (PKG, PKG=VERSION or PKG/SUITE); nothing when none.
debian_source_dsc() {
  apt-get "${APT_OPTS[@]}" source --print-uris "$1" 2>/dev/null | awk '$2 ~ /\.dsc$/ { print $2; exit }'
}

# One version of a source package ("" for the newest listed) into DEST, from the first archive
# listing it that still has its files: a security update stays listed in the security archive
# after a point release has taken it into the main one, where its files may already be gone, so
# each suite is tried in turn for that same version.
debian_source_fetch_version() {
  local pkg=$1 version=$2 dest=$3 want suite asked try=$3/.fetch
  want=$(debian_source_dsc "$pkg${version:+=$version}")
  [ -n "$want" ] || return 1
  for suite in "" $(awk '/^Suites:/ { print $2 }' "$APT_DIR/sources.list.d/deb-src.sources"); do
    asked=$pkg${version:+=$version}
    if [ -n "$suite" ]; then
      # a suite's entry names its newest version: tried when that is the one wanted
      asked=$pkg/$suite
      [ "$(debian_source_dsc "$asked")" = "$want" ] || continue
    fi
    rm -rf "$try"; mkdir -p "$try"
    if (cd "$try" && apt-get "${APT_OPTS[@]}" source --download-only "$asked"); then
      mv "$try"/* "$dest"/
      rm -rf "$try"
      return 0
    fi
  done
  rm -rf "$try"
  echo "the files of $want are in none of the archives that list it" >&2
  return 1
}

# The newest version of one source package whose files can all be fetched, into DEST. An archive
# can lag behind its own lists or lack a version's files everywhere (seen: Debian 13's curl
# 8.14.1-2+deb13u7, listed, its .dsc answering 404): the newest older version that is whole is
# taken then, and said so, in DEST/fallbacks.txt too.
debian_source_fetch() {
  local pkg=$1 dest=$2 listed version
  listed=$(apt-cache "${APT_OPTS[@]}" showsrc "$pkg" 2>/dev/null | awk '/^Version:/ { print $2 }' |
    sort -u | sort -rV)
  [ -n "$listed" ] || { echo "no source package $pkg in the entries above" >&2; return 1; }
  debian_source_fetch_version "$pkg" "" "$dest" && return 0
  for version in $(echo "$listed" | sed 1d); do
    if debian_source_fetch_version "$pkg" "$version" "$dest"; then
      echo "$pkg $version: the newest listed, $(echo "$listed" | sed -n 1p), has files in no archive" |
        tee -a "$dest/fallbacks.txt" >&2
      return 0
    fi
  done
  echo "no version of $pkg has all its files in the archives that list it" >&2
  return 1
}
