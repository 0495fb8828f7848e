#!/bin/sh
# Redraws the images compiled into DirlinkUI (needs ImageMagick's convert and
# the DejaVu fonts). The build uses the committed files in images/; run this
# only to change them. PNGs are written as 8-bit RGBA without time stamps so
# that a redraw yields the same bytes.
set -eu

cd "$(dirname "$0")/images"

BLUE='#2f6db5'
BLUE_LIGHT='#dce9f8'
FOLDER='#f2c14e'
FOLDER_DARK='#c9962a'
ARROW='#8c96a0'
GREEN='#2e9d4a'
RED='#d0302a'
FONT=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf

png() { convert "$@" -strip -define png:exclude-chunks=all "PNG32:$OUT"; }

# Drawn at four times the size, then reduced: clean anti-aliased edges.
# status <file> <extra draw options...>
status() {
    OUT=$1; shift
    png -size 256x256 xc:none \
        -fill "$BLUE_LIGHT" -stroke "$BLUE" -strokewidth 8 -draw 'roundrectangle 12,84 100,172 10,10' \
        -fill none -draw 'polyline 12,120 44,120 52,136 60,136 68,120 100,120' \
        -stroke none -fill "$FOLDER_DARK" -draw 'roundrectangle 156,80 196,100 6,6' \
        -fill "$FOLDER" -stroke "$FOLDER_DARK" -strokewidth 6 -draw 'roundrectangle 156,92 244,172 8,8' \
        -stroke "$ARROW" -strokewidth 8 -draw 'line 112,112 140,112' -draw 'line 116,144 144,144' \
        -stroke none -fill "$ARROW" -draw 'polygon 150,112 134,100 134,124' -draw 'polygon 106,144 122,132 122,156' \
        "$@" -filter box -resize 64x64
}

status dirlink_link.png
status dirlink_linked.png \
    -fill none -stroke "$GREEN" -strokewidth 18 -draw 'polyline 98,196 122,222 162,176'
status dirlink_folder_error.png \
    -fill "$RED" -stroke white -strokewidth 6 -draw 'circle 200,176 200,140' \
    -stroke none -fill white -draw 'roundrectangle 194,152 206,184 4,4' -draw 'circle 200,196 200,189'
status dirlink_server_error.png \
    -fill "$RED" -stroke white -strokewidth 6 -draw 'circle 56,176 56,140' \
    -stroke none -fill white -draw 'roundrectangle 50,152 62,184 4,4' -draw 'circle 56,196 56,189'

# A yellow warning triangle with a black exclamation mark.
OUT=dirlink_warning.png
png -size 64x64 xc:none \
    -fill '#f5c400' -stroke '#a07800' -strokewidth 3 -draw 'polygon 32,4 61,58 3,58' \
    -stroke none -fill black -draw 'roundrectangle 28,20 36,44 3,3' -draw 'circle 32,51 32,47' \
    -filter box -resize 16x16

# The About picture: a banner across the top third with the suite's icon and
# name and a close mark, a light grey text area below, and partly transparent
# top row (alpha 191), left column (128) and corner (96).
OUT=about_background.png
convert -size 500x327 xc:'rgb(234,232,232)' \
    \( -size 500x110 gradient:'#1d4f91-#3b95f9' \) -geometry +0+0 -composite \
    -fill white -stroke none -draw 'roundrectangle 28,28 82,82 10,10' \
    -fill '#2f6db5' -draw 'rectangle 38,40 72,46' -draw 'rectangle 38,52 72,58' -draw 'rectangle 38,64 60,70' \
    -font "$FONT" -pointsize 34 -fill white -annotate +100+68 'Kavenna' \
    -font "$FONT" -pointsize 12 -fill '#dce9f8' -annotate +102+88 'Mailbox scanning suite' \
    -stroke white -strokewidth 2 -draw 'line 474,14 486,26' -draw 'line 486,14 474,26' \
    -stroke '#c9c6c6' -strokewidth 1 -draw 'line 0,110 499,110' \
    -alpha set -channel A -fx 'i==0 && j==0 ? 96/255 : (j==0 ? 191/255 : (i==0 ? 128/255 : 1))' +channel \
    -strip -define png:exclude-chunks=all PNG32:"$OUT"
