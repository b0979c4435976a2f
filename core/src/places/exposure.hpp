// What a reader may see of a path: one decision for confined commands, the shell analysis,
// the file tools and the code index, as a table of the kinds of place against the readers.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "places/sensitive_places.hpp"

namespace orvik::places {

enum class Reader : std::uint8_t {
    Confined,   // a command inside the sandbox
    Analysis,   // the shell analysis judging what a command would read
    FileTools,  // Read, Glob, Grep
    CodeIndex,  // the code index's walk
};

enum class Exposure : std::uint8_t {
    Visible,
    Asks,    // the read needs the person's approval; a walk leaves it out
    Hidden,  // not there for the reader
};

// The kinds of place the decision knows, in the order a path is judged.
enum class Place : std::uint8_t {
    Open,          // nothing to keep out
    Secret,        // credential places and files, host keys, the home's keyrings, histories and state
    TicketCache,   // a Kerberos ticket cache, known by its name wherever it lies
    OwnFolder,     // orvik's user folders and the --config file
    SystemTree,    // /proc, /sys, /dev (less the harmless devices and /dev/shm)
    Home,          // a home outside the project, or a dot entry of a home the project is or holds
    ProjectState,  // a `.orvik` folder (none that holds the working folder)
    TrackedState,  // a regular file git tracks in `.orvik`'s plugins, skills or agents
    TempFolder,    // /tmp, $TMPDIR, /run, /dev/shm where the sandbox does not bind the project back
    HiddenFolder,  // what the sandbox hides whole beside the site's homes: /home, /root, other people's homes
};

struct PlaceRow {
    Place place;
    std::string_view name;
    Exposure confined, analysis, file_tools, code_index;
    // Hidden from a confined command wherever the project lies (a git folder there is out of reach).
    bool hidden_everywhere;
};

// The whole table, one row per Place, in the enum's order.
std::span<const PlaceRow> place_rows();

// Which kind of place `path` (absolute, normalised; not resolved) is at `site`.
Place place_of(std::string_view path, const Site& site);
Exposure exposure(Place place, Reader reader);
Exposure exposure(std::string_view path, Reader reader, const Site& site);

// `path` lies in the project: for a command's site the folders of its sandbox view's project,
// for the file tools' the working folder.
bool in_project(std::string_view path, const Site& site);

// The reason the analysis gives for a read the sandbox would not see:
// "reads /tmp/build.log, which the sandbox hides".
std::string sandbox_hides_reason(std::string_view path);
// `path` lies in /tmp, /run, /dev/shm or the site's $TMPDIR (the sandbox's private folders,
// for a site with a view), whatever the sandbox binds back there.
bool in_temp_tree(std::string_view path, const Site& site);
// The place is one the sandbox empties, not one that holds secrets.
bool is_emptied_by_sandbox(Place place);

}  // namespace orvik::places
