// libcurl is opened at run time instead of by the dynamic loader: its dependency chain
// (TLS, Kerberos, LDAP, SSH ...) costs more start-up than all the rest of orvik, and most
// runs either never talk HTTP or have other work to do first.
#pragma once

namespace orvik::curl {

// True once libcurl is open and every function orvik uses was found.
bool available();

// Makes an opening still under way give up between two libraries, and every later one
// fail at once: for the end of the process, when nothing will use libcurl any more.
void stop_opening();

}  // namespace orvik::curl
