#!/bin/sh
# Redraws the images compiled into KVNServices (needs ImageMagick's convert).
# The build uses the committed files in images/; run this only to change them.
#
# Every icon is drawn on a canvas four times its size and reduced with a box
# filter, which gives clean anti-aliased edges at 16x16. PNGs are written as
# 8-bit RGBA without time stamps so that a redraw yields the same bytes.
set -eu

cd "$(dirname "$0")/images"

# Palette shared by every icon: one hue per role, a brighter one for the
# hovered or pressed state and pure greys for the disabled state.
BLUE='#2f6db5'
BLUE_OVER='#1a8cff'
RED='#c9413a'
RED_OVER='#ec5a50'
GREEN='#2e9d4a'
GREEN_OVER='#25c05a'
SLATE='#5f6873'
GREY='#a6a6a6'
GREY_DARK='#8c8c8c'
GREY_LIGHT='#e6e6e6'

# icon <file> <size> <draw options...>
icon() {
    out=$1; size=$2; shift 2
    big=$((size * 4))
    convert -size "${big}x${big}" xc:none -strokewidth 0 "$@" \
        -filter box -resize "${size}x${size}" \
        -strip -define png:exclude-chunks=all \
        "PNG32:$out"
}

# ring <cx> <cy> <radius> <width> <from> <to>: an MVG polygon for a thick arc
# (angles in degrees, clockwise from three o'clock) with round ends. Drawn as
# a filled shape because stroked open paths are closed by some convert builds.
ring() {
    awk -v cx="$1" -v cy="$2" -v r="$3" -v w="$4" -v a0="$5" -v a1="$6" 'BEGIN {
        pi = 3.14159265358979; n = 48; ro = r + w / 2; ri = r - w / 2
        s = "polygon"
        for (i = 0; i <= n; i++) { a = (a0 + (a1 - a0) * i / n) * pi / 180
            s = s sprintf(" %.2f,%.2f", cx + ro * cos(a), cy + ro * sin(a)) }
        for (i = n; i >= 0; i--) { a = (a0 + (a1 - a0) * i / n) * pi / 180
            s = s sprintf(" %.2f,%.2f", cx + ri * cos(a), cy + ri * sin(a)) }
        for (k = 0; k < 2; k++) { a = (k ? a1 : a0) * pi / 180
            x = cx + r * cos(a); y = cy + r * sin(a)
            s = s sprintf(" circle %.2f,%.2f %.2f,%.2f", x, y, x + w / 2, y) }
        print s }'
}

# --- Generic glyphs -------------------------------------------------------

icon icon_search.png 16 \
    -fill none -stroke "$BLUE" -strokewidth 7 -draw 'circle 26,26 26,10' \
    -strokewidth 11 -draw 'stroke-linecap round line 39,39 54,54'

# Waves spreading from a point, and a lens: finding servers on the network.
icon discovery_search.png 16 \
    -fill "$GREEN" -draw 'circle 10,54 10,48' \
    -draw "$(ring 10 54 16 6 270 360)" -draw "$(ring 10 54 28 6 270 360)" \
    -fill none -stroke "$BLUE" -strokewidth 6 -draw 'circle 42,19 42,8' \
    -strokewidth 9 -draw 'stroke-linecap round line 50,27 58,35'

icon help.png 16 \
    -fill "$BLUE" -draw 'circle 32,32 32,3' \
    -fill none -stroke white -strokewidth 8 \
    -draw "stroke-linecap round stroke-linejoin round path 'M 21,24 C 21,10 43,10 43,24 C 43,32 32,31 32,40'" \
    -stroke none -fill white -draw 'circle 32,50 32,45'

icon i_add.png 16 -fill "$GREEN" \
    -draw 'roundrectangle 26,6 38,58 4,4' -draw 'roundrectangle 6,26 58,38 4,4'
icon i_remove.png 16 -fill "$RED" -draw 'roundrectangle 6,26 58,38 4,4'

chevron_down="stroke-linecap round stroke-linejoin round polyline 14,24 32,42 50,24"
chevron_right="stroke-linecap round stroke-linejoin round polyline 24,14 42,32 24,50"
icon i_chevron_down_16.png 16 -fill none -stroke "$SLATE" -strokewidth 9 -draw "$chevron_down"
icon i_chevron_down_16_over.png 16 -fill none -stroke "$BLUE_OVER" -strokewidth 9 -draw "$chevron_down"
icon i_chevron_right_16.png 16 -fill none -stroke "$SLATE" -strokewidth 9 -draw "$chevron_right"
icon i_chevron_right_16_over.png 16 -fill none -stroke "$BLUE_OVER" -strokewidth 9 -draw "$chevron_right"

# --- Toolbar buttons: normal, under the mouse, disabled -------------------

floppy() { # body colour, label colour
    icon "$3" 16 \
        -fill "$1" -draw 'polygon 6,6 48,6 58,16 58,58 6,58' \
        -fill "$2" -draw 'rectangle 17,6 43,23' \
        -fill "$1" -draw 'rectangle 33,10 39,19' \
        -fill "$2" -draw 'roundrectangle 14,34 50,58 3,3'
}
floppy "$BLUE" white saveas.png
floppy "$BLUE_OVER" white saveas_over.png
floppy "$GREY" "$GREY_LIGHT" saveas_disabled.png

bin() { # colour, file
    icon "$2" 16 \
        -fill "$1" -draw 'roundrectangle 24,4 40,14 3,3' \
        -draw 'roundrectangle 8,10 56,19 3,3' \
        -draw 'polygon 13,23 51,23 47,60 17,60' \
        -fill none -stroke white -strokewidth 4 \
        -draw 'line 25,30 26,52' -draw 'line 32,30 32,52' -draw 'line 39,30 38,52'
}
bin "$RED" delete.png
bin "$RED_OVER" delete_over.png
bin "$GREY" delete_disabled.png

# A clockwise arc ending at the top in an arrow head that points on.
arrow() { # colour, file
    icon "$2" 16 \
        -fill "$1" -draw "$(ring 32 34 20 8 330 628)" \
        -draw 'polygon 31,3 45,14 31,25'
}
arrow "$BLUE" refresh.png
arrow "$BLUE_OVER" refresh_over.png
arrow "$GREY" refresh_disabled.png

# --- Server buttons: a copier with a plus or minus badge ------------------

copier() { # body, lid, badge, sign ("plus" or "minus"), file
    if [ "$4" = plus ]; then
        sign='roundrectangle 45,34 51,58 2,2 roundrectangle 36,43 60,49 2,2'
    else
        sign='roundrectangle 36,43 60,49 2,2'
    fi
    icon "$5" 16 \
        -fill "$2" -draw 'polygon 8,10 40,10 44,20 4,20' \
        -fill "$1" -draw 'roundrectangle 2,20 46,48 4,4' \
        -fill white -draw 'rectangle 8,26 28,30' \
        -fill "$2" -draw 'rectangle 8,52 40,56' \
        -fill "$3" -draw 'circle 48,46 48,30' \
        -fill white -draw "$sign"
}
copier "$BLUE" '#234f86' "$GREEN" plus kvn_add_torvo.png
copier "$BLUE_OVER" "$BLUE" "$GREEN_OVER" plus kvn_add_torvo_over.png
copier "$BLUE" '#234f86' "$RED" minus kvn_remove_torvo.png
copier "$BLUE_OVER" "$BLUE" "$RED_OVER" minus kvn_remove_torvo_over.png
copier "$GREY" "$GREY_DARK" "$GREY_DARK" minus kvn_remove_torvo_disabled.png

# --- Application icon, 48x48: a copier scanning a page -------------------

icon torvo_scan_app.png 48 \
    -fill white -stroke "$GREY_DARK" -strokewidth 4 -draw 'polygon 50,12 130,12 150,32 150,76 50,76' \
    -stroke none -fill "$GREY" -draw 'rectangle 66,34 134,40' -draw 'rectangle 66,50 134,56' \
    -fill '#234f86' -draw 'polygon 28,64 164,64 176,90 16,90' \
    -fill "$BLUE" -draw 'roundrectangle 10,88 182,168 16,16' \
    -fill '#5cd65c' -draw 'roundrectangle 24,100 168,110 4,4' \
    -fill '#234f86' -draw 'roundrectangle 30,124 110,152 6,6' \
    -fill '#9fd0ff' -draw 'roundrectangle 126,126 164,150 4,4' \
    -fill '#234f86' -draw 'rectangle 30,168 162,180'

# --- Busy animation, 16x16: eight dots, the dark one running clockwise ----
# The first frame is shown at once, every later one for 100 ms; it repeats
# without end. GIF has no partial transparency, so the edges are cut at 50%.

shades='#2f6db5 #5a8cc6 #86abd6 #b3cbe6 #c8d7ea #c8d7ea #c8d7ea #c8d7ea'
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
frame=0
while [ $frame -lt 8 ]; do
    draws=''
    dot=0
    for colour in $shades; do
        # Dot positions on a circle of radius 22 (canvas 64), 45 degrees apart.
        pos=$(( (frame - dot + 8) % 8 ))
        xy=$(awk -v p=$pos 'BEGIN { a = p * 3.14159265 / 4 - 3.14159265 / 2;
            printf "%.0f,%.0f %.0f,%.0f", 32 + 22 * cos(a), 32 + 22 * sin(a),
                                  32 + 22 * cos(a) + 7, 32 + 22 * sin(a) }')
        draws="$draws -fill '$colour' -draw 'circle $xy'"
        dot=$((dot + 1))
    done
    eval convert -size 64x64 xc:none $draws -filter box -resize 16x16 \
        -channel A -threshold 50% +channel "PNG32:$tmp/f$frame.png"
    frame=$((frame + 1))
done
convert -dispose background -delay 0 "$tmp/f0.png" \
    -delay 10 "$tmp/f1.png" "$tmp/f2.png" "$tmp/f3.png" "$tmp/f4.png" \
    "$tmp/f5.png" "$tmp/f6.png" "$tmp/f7.png" \
    -loop 0 -strip loader_16x16.gif
