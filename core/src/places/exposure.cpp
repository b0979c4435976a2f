// The exposure table and the judgement of a path's kind of place.
#include "places/exposure.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "places/layout.hpp"
#include "places/tracked_files.hpp"

namespace orvik::places {

namespace {

using enum Exposure;

constexpr std::array<PlaceRow, 10> kRows = {{
    {Place::Open, "open", Visible, Visible, Visible, Visible, false},
    {Place::Secret, "secret", Hidden, Asks, Asks, Hidden, true},
    // Ticket caches lie in /tmp unless KRB5CCNAME says otherwise, and /tmp is private inside.
    {Place::TicketCache, "ticket cache", Visible, Asks, Asks, Hidden, false},
    {Place::OwnFolder, "orvik's folder", Hidden, Asks, Asks, Hidden, true},
    // The sandbox lays its own /proc and /dev.
    {Place::SystemTree, "system tree", Visible, Asks, Asks, Hidden, false},
    {Place::Home, "home", Hidden, Asks, Asks, Hidden, false},
    {Place::ProjectState, "project state", Hidden, Asks, Asks, Hidden, true},
    // The code index skips `.orvik` whole.
    {Place::TrackedState, "tracked project state", Visible, Visible, Visible, Hidden, false},
    // The file tools keep to the working folder and read the host's files; the
    // analysis asks, so that an approved command runs where the file is.
    {Place::TempFolder, "temp folder", Hidden, Asks, Visible, Visible, false},
    // Only the sandbox keeps them out: another person's files are theirs to share.
    {Place::HiddenFolder, "hidden folder", Hidden, Asks, Visible, Visible, false},
}};

bool lies_within_any(std::string_view path, const std::vector<std::string>& places) {
    return std::any_of(places.begin(), places.end(), [&](const std::string& place) { return util::is_within(path, place); });
}

// A project that is the home, or holds it, reads the home as its own, all but the dot files.
bool holds_home(const Site& site, std::string_view home) { return in_project(home, site); }

bool is_dot_entry_of(std::string_view path, std::string_view home) {
    const std::size_t at = home == "/" ? 1 : home.size() + 1;
    return path.size() > at && path[at] == '.';
}

bool is_home_place(std::string_view path, const Site& site) {
    for (const std::string_view home : site.homes) {
        if (home == "/" || !util::is_within(path, home)) continue;
        // A project that is the home (or holds it) keeps out only the home's
        // dot files; from anywhere else all of the home outside the project is kept out.
        if (holds_home(site, home) ? is_dot_entry_of(path, home) : !in_project(path, site)) return true;
    }
    return false;
}

// The home's state folder holds shell histories and application secrets; Nix keeps its profile there.
bool is_home_state(std::string_view path, const Site& site) {
    for (const std::string& home : site.homes) {
        if (home == "/") continue;
        const std::string state = home + "/" + std::string(kHomeStateFolder);
        if (util::is_within(path, state) && !util::is_within(path, state + "/" + std::string(kHomeStateKept)))
            return true;
    }
    return false;
}

// In a `.orvik` that does not hold the working folder.
bool in_state_folder(std::string_view path, const Site& site) {
    for (std::size_t at = find_state_component(path); at != std::string_view::npos;
         at = find_state_component(path, at + 1)) {
        const std::string_view folder = path.substr(0, at + 1 + kProjectStateFolder.size());
        if (!util::is_within(site.cwd, folder) && !util::is_within(site.real_cwd, folder)) return true;
    }
    return false;
}

// What the sandbox lays a private folder over and does not bind the project back into.
bool is_emptied(std::string_view path, const Site& site) {
    if (!in_temp_tree(path, site)) return false;
    if (site.sandbox) {
        const auto& view = *site.sandbox;
        // A $TMPDIR inside the project's work tree is laid again after the binds.
        if (view.tmpdir_in_tree && util::is_within(path, view.tmpdir)) return true;
        return !lies_within_any(path, view.bound);
    }
    // A $TMPDIR inside the project is laid again after the project is bound.
    for (const auto& tmpdir : site.tmpdirs)
        if (util::is_within(path, tmpdir) && tmpdir != "/tmp" && tmpdir != site.cwd && tmpdir != site.real_cwd &&
            in_project(tmpdir, site))
            return true;
    return !in_project(path, site) && !lies_within_any(path, site.project_folders);
}

}  // namespace

std::span<const PlaceRow> place_rows() { return kRows; }

bool in_project(std::string_view path, const Site& site) {
    if (util::is_within(path, site.real_cwd) || util::is_within(path, site.cwd)) return true;
    return site.sandbox && lies_within_any(path, site.sandbox->project);
}

bool in_temp_tree(std::string_view path, const Site& site) {
    if (site.sandbox) return lies_within_any(path, site.sandbox->private_folders);
    return lies_within_any(path, site.tmpdirs) || lies_within_any(path, site.temp_trees);
}

Place place_of(std::string_view path, const Site& site) {
    if (is_harmless_device(path)) return Place::Open;
    if (is_host_key(path) || lies_within_any(path, site.credential_files) || is_home_state(path, site) ||
        std::any_of(credential_places().begin(), credential_places().end(),
                    [&](std::string_view place) { return util::is_within(path, place); }))
        return Place::Secret;
    if (is_ticket_cache(path)) return Place::TicketCache;
    if (lies_within_any(path, site.private_dirs)) return Place::OwnFolder;
    if (!util::is_within(path, "/dev/shm"))
        for (auto tree : system_trees())
            if (util::is_within(path, tree)) return Place::SystemTree;
    // A tracked file of another home's project is still that home's.
    const bool state = in_state_folder(path, site);
    if (state && !is_tracked_state_file(path)) return Place::ProjectState;
    if (is_home_place(path, site)) return Place::Home;
    if (state) return Place::TrackedState;
    if (is_emptied(path, site)) return Place::TempFolder;
    if (site.sandbox && lies_within_any(path, site.sandbox->homes) && !lies_within_any(path, site.sandbox->bound))
        return Place::HiddenFolder;
    return Place::Open;
}

Exposure exposure(Place place, Reader reader) {
    const PlaceRow& row = kRows[static_cast<std::size_t>(place)];
    switch (reader) {
        case Reader::Confined:
            return row.confined;
        case Reader::Analysis:
            return row.analysis;
        case Reader::FileTools:
            return row.file_tools;
        case Reader::CodeIndex:
            return row.code_index;
    }
    return Hidden;
}

Exposure exposure(std::string_view path, Reader reader, const Site& site) {
    return exposure(place_of(path, site), reader);
}

bool is_emptied_by_sandbox(Place place) {
    return place == Place::TempFolder || place == Place::ProjectState || place == Place::HiddenFolder;
}

std::string sandbox_hides_reason(std::string_view path) {
    return fmt::format("reads {}, which the sandbox hides", path);
}

}  // namespace orvik::places
