#!/bin/bash
# Makes the Debian package from a built executable.
#
#   packaging/mkdeb.sh EXE OUTDIR
#
# Version and build level are read from the executable itself ("version"), so
# the package is named redazedivu_<Version>-<BuildLevel>_amd64.deb. Runtime
# dependencies come from dpkg-shlibdeps. Prints the package's path last.
#
# Env: PKG_REVISION_SUFFIX  appended to the Debian revision (e.g. "+1" for a
#                           rebuilt package that must count as an upgrade)
#      PKG_MAINTAINER       the Maintainer field
#      SOURCE_DATE_EPOCH    date of the changelog entry (default: now)
set -euo pipefail

exe=${1:?usage: mkdeb.sh EXE OUTDIR}
out=${2:?usage: mkdeb.sh EXE OUTDIR}
here=$(cd "$(dirname "$0")" && pwd)
slug=redazedivu
maintainer=${PKG_MAINTAINER:-Velmora Zuva <support@example.com>}

for tool in dpkg-deb dpkg-shlibdeps strip gzip; do
  command -v "$tool" >/dev/null || { echo "mkdeb: $tool fehlt (apt-get install dpkg-dev binutils)" >&2; exit 1; }
done

# "Velmora Zuva 0.10.2 (Stand 17)"
line=$("$exe" version)
version=$(sed -n 's/^.* \([0-9][0-9A-Za-z.~+]*\) (Stand \([0-9]\+\))$/\1/p' <<<"$line")
level=$(sed -n 's/^.* (Stand \([0-9]\+\))$/\1/p' <<<"$line")
[ -n "$version" ] && [ -n "$level" ] || { echo "mkdeb: unerwartete Versionszeile: $line" >&2; exit 1; }
debver="$version-$level${PKG_REVISION_SUFFIX:-}"
arch=$(dpkg --print-architecture)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root=$work/root
umask 022
install -d "$root/DEBIAN" "$root/opt/$slug/bin" "$root/usr/sbin" "$root/lib/systemd/system" \
  "$root/etc/$slug" "$root/usr/share/man/man8" "$root/usr/share/doc/$slug" "$root/usr/share/lintian/overrides"

strip --strip-unneeded --remove-section=.comment --remove-section=.note -o "$root/opt/$slug/bin/$slug" "$exe"
chmod 0755 "$root/opt/$slug/bin/$slug"
# On PATH for "admin passwd"; the update installer replaces the target in place.
ln -s "/opt/$slug/bin/$slug" "$root/usr/sbin/$slug"
install -m 0644 "$here/$slug.service" "$here/$slug.socket" "$here/$slug-agent.service" "$root/lib/systemd/system/"
install -m 0644 "$here/panel.env" "$root/etc/$slug/panel.env"
gzip -9n <"$here/$slug.8" >"$root/usr/share/man/man8/$slug.8.gz"
install -m 0644 "$here/debian/copyright" "$root/usr/share/doc/$slug/copyright"
install -m 0644 "$here/debian/lintian-overrides" "$root/usr/share/lintian/overrides/$slug"
date=$(LC_ALL=C date -R -u -d "@${SOURCE_DATE_EPOCH:-$(date +%s)}")
printf '%s (%s) stable; urgency=medium\n\n  * %s\n\n -- %s  %s\n' \
  "$slug" "$debver" "$line" "$maintainer" "$date" | gzip -9n >"$root/usr/share/doc/$slug/changelog.Debian.gz"
install -m 0755 "$here/debian/postinst" "$here/debian/prerm" "$here/debian/postrm" "$root/DEBIAN/"
echo "/etc/$slug/panel.env" >"$root/DEBIAN/conffiles"

# dpkg-shlibdeps wants to run in a source tree; an empty control file will do.
mkdir -p "$work/src/debian"
: >"$work/src/debian/control"
shlibs=$(cd "$work/src" && dpkg-shlibdeps -O "$root/opt/$slug/bin/$slug" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "mkdeb: dpkg-shlibdeps lieferte keine Abhängigkeiten" >&2; exit 1; }

size=$(du -sk --apparent-size --exclude=DEBIAN "$root" | cut -f1)
cat >"$root/DEBIAN/control" <<EOF
Package: $slug
Version: $debver
Architecture: $arch
Maintainer: $maintainer
Installed-Size: $size
Depends: $shlibs, systemd, passwd
Recommends: openjdk-17-jre-headless | java-runtime-headless
Suggests: ufw
Section: admin
Priority: optional
Description: Steuerpanel für Minecraft-Server
 Velmora Zuva verwaltet Paper- und Vanilla-Server auf diesem Rechner über
 ein Web-Panel (HTTPS, Port 9443): anlegen, starten, stoppen, Konsole,
 Protokolle und Löschen, dazu Firewall, Dienste, Paket-Updates, Netzwerk,
 Zeit, DNS, Prozesse und Ressourcenverlauf.
 .
 Das Paket richtet den Systembenutzer redazedivu und die Dienste
 redazedivu-agent (root) und redazedivu (Web-Panel) ein und legt bei der
 ersten Installation den Login "admin" an.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/conffiles" "$root/DEBIAN/md5sums"

mkdir -p "$out"
deb=$(cd "$out" && pwd)/${slug}_${debver}_${arch}.deb
dpkg-deb --root-owner-group -Zxz --build "$root" "$deb" >/dev/null
echo "$deb"
