#pragma once
// GTK pieces that the window process and the view process both use.
#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace orb {

// Runs fn once on the GTK loop's thread; callable from any thread.
void postToLoop(std::function<void()> fn);

// Gives a realized widget's X window the colour ("#rrggbb") that the X server
// fills it with before anyone draws; "" or an unreadable colour leaves it.
void fillBeforeDrawing(GtkWidget* w, const std::string& colour);

}  // namespace orb
