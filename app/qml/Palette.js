.pragma library
// The standard colours of the views (light appearance), by the names the view-models use.

var named = {
    "blue": "#007aff",
    "red": "#ff3b30",
    "orange": "#ff9500",
    "purple": "#af52de",
    "gray": "#8e8e93",
    "green": "#34c759",
    "white": "#ffffff"
}

var accent = named.blue
var primary = "#000000"
var primaryOpacity = 0.85
var secondaryOpacity = 0.5
var windowBackground = "#ececec"
var panelBackground = "#f6f6f6"
var controlBackground = "#ffffff"
// Without a compositor there is no blur behind a window; the onboarding window's translucent
// material becomes an opaque fill of about its tone.
var hudBackground = "#e8e8ea"
var fontFamily = "DejaVu Sans"
var monospaceFamily = "DejaVu Sans Mono"

function color(name) {
    return named[name] !== undefined ? named[name] : name
}

// A colour with an opacity, as "#AARRGGBB".
function withOpacity(hexColor, opacity) {
    var rgb = color(hexColor).replace("#", "")
    if (rgb.length === 8) rgb = rgb.substring(2)
    var alpha = Math.round(Math.max(0, Math.min(1, opacity)) * 255).toString(16)
    if (alpha.length < 2) alpha = "0" + alpha
    return "#" + alpha + rgb
}

function primaryColor() { return withOpacity(primary, primaryOpacity) }
function secondaryColor() { return withOpacity(primary, secondaryOpacity) }

// The source of a symbol image in a colour.
function symbol(name, hexColor) {
    return "image://symbol/" + name + "?" + color(hexColor).replace("#", "")
}
