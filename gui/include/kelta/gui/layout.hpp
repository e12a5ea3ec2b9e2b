// Where items go on a line: right-aligned, wrapped to the next line of a row, framed in
// groups, set apart by separators and space.
#pragma once

namespace kelta_gui::ui {

// Puts the next item so that `item_width` ends at the right edge of a row that starts at
// screen x `row_x` and is `row_width` wide (on the same line when `same_line`), never over
// what the row already holds.
void align_right(float item_width, float row_x, float row_width, bool same_line);
// The same on the current line when the item fits there at least `gap` after what the row
// holds; otherwise right-aligned on the next line. True when it stayed on the line.
bool align_right_or_wrap(float item_width, float row_x, float row_width, float gap);
// Puts the next item `gap` after the last one on the current line when it fits there before
// the end of a row that starts at screen x `row_x` and is `row_width` wide; otherwise at the
// row's start on the next line. True when it stayed on the line.
bool same_line_or_wrap(float item_width, float row_x, float row_width, float gap);
// Ends the current line of a row whose items the keyboard reaches and starts the next at
// screen x `row_x`, wrapped_line_gap() further down than the line's height and the item
// spacing alone put it (the two helpers above wrap through it).
void wrap_row(float row_x);
// The room a wrapped row keeps between its lines: the focus mark around an item of one line
// lies over nothing of the next (the dark ring of a light surface keeps a point clear).
float wrapped_line_gap();

// A vertical separator between items of one line.
void vertical_separator();

// A horizontal separator that ends at line_right_edge() (the toolkit's runs to the window's edge);
// recorded as kind "separator" so a menu's structure can be read back.
void separator();

// Vertical space of `height` points.
void vertical_space(float height);

// A group framed by the style's border colour and frame rounding, with `margin` points inside
// on every side, recorded as kind "panel". Groups may nest; each begin has its end.
void begin_framed_group(float margin = 6.0f);
void end_framed_group();

// The x (screen space) where the current line ends on the right: the inner edge of the
// innermost framed group, else the window's content edge.
float line_right_edge();
// Continues the current line so that an item `width` wide ends at line_right_edge() (or
// straight after the last item when there is no room).
void same_line_right_aligned(float width);

}  // namespace kelta_gui::ui
