// Python classes FITSHeader and FITSHeaderEdit, and the module function
// is_protected_key.
//
// Every method extracts and converts its Python arguments first, then calls
// the native record, which takes the engine locks; results are turned into
// Python objects after the locks are released.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include "header/cards.h"
#include "header/convert_py.h"
#include "header/keywords.h"
#include "header/listing.h"
#include "header/live_header.h"
#include "header/set_card.h"
#include "lib/binders.h"
#include "lib/pyargs_py.h"

namespace nb = nanobind;
using header::FITSHeader;
using header::HeaderEdit;

namespace {

constexpr const char* kHeaderDoc =
    "Live view of an HDU's FITS header.\n\n"
    "Reads (header[key], key in header, get, keys, values, items, len, iteration, comment_of, to_dict, cards) "
    "work on the current cards. Every change (header[key] = value or (value, comment), del header[key], "
    "set_comment, add_comment, add_history, add_blank, update) is written to the file at once. "
    "Use `with header.edit() as h:` to batch many changes into one write.";

constexpr const char* kEditDoc =
    "Batched header edit returned by FITSHeader.edit().\n\n"
    "Inside `with header.edit() as h:` every change is staged; a clean exit writes them all in one header "
    "write, an exception discards them.";

// Builds the nested dict of to_dict. Keyword entries go in first and the commentary lists after
// them, so "COMMENT", "HISTORY" and "" come last when the dict is iterated, wherever their cards
// stand in the header. A header with OBJECT between two COMMENT cards gives OBJECT first, then one
// COMMENT list with two texts.
nb::object dict_to_py(const header::HeaderDict& d) {
    nb::dict out;
    for (const auto& e : d.entries) {
        // A fresh dict for each entry; one shared dict would make every keyword show the value and
        // comment of the last entry.
        nb::dict entry;
        entry["value"] = header::value_to_py(e.value);
        entry["comment"] = header::text_to_py(e.comment);
        out[header::text_to_py(e.key)] = entry;
    }
    // Each list is tested before it is dereferenced, so a header without such cards gets no key at
    // all, not an empty list.
    if (d.comment) out["COMMENT"] = header::texts_to_py(*d.comment);
    if (d.history) out["HISTORY"] = header::texts_to_py(*d.history);
    if (d.blank) out[""] = header::texts_to_py(*d.blank);
    return out;
}

nb::list keys_to_py(const std::vector<std::string>& keys) { return header::texts_to_py(keys); }

// The two counts differ on purpose: the first counts each listed keyword once, the second counts
// every card. Two COMMENT cards therefore add one to the keys and two to the cards.
std::string header_repr(const hdu::CardSnapshot& snap) {
    return "<FITSHeader: " + std::to_string(header::listed_keys(snap).size()) + " unique keys, " +
           std::to_string(snap.cards().size()) + " cards>";
}

// Joins the cards into readable text, one line per card, with the blank padding on the right
// removed.
std::string header_str(const header::Cards& cards) {
    std::string out;
    for (size_t i = 0; i < cards.size(); ++i) {
        // The newline goes before each card but the first, so three cards give two newlines and
        // the text does not end with one. An empty list gives an empty string.
        if (i) out += '\n';
        out += header::trim_right(cards[i]);
    }
    return out;
}

// add_comment / add_history / add_blank with their commentary keyword.
void add_commentary(const FITSHeader& h, const char* keyword, nb::handle text_obj) {
    // The conversion comes before the native call, so an argument that is not a str raises
    // TypeError while the header is still untouched.
    std::string text = pyargs::str_arg(text_obj, "text");
    h.append_commentary(keyword, text);
}
// Same steps for a staged edit; the type of the first argument selects the overload. Here the
// change goes to the edit's own cards, not to the file, and needs the edit's exclusive borrow.
void add_commentary(HeaderEdit& e, const char* keyword, nb::handle text_obj) {
    std::string text = pyargs::str_arg(text_obj, "text");
    // Taken after the text is converted, so a wrong argument fails without ever borrowing the
    // edit.
    common::ExclusiveBorrow b(e.borrow);
    e.append_commentary(keyword, text);
}

// The reading methods each take a snapshot of the cards and answer from it, while the changing
// ones hand native values to the FITSHeader record, which does the write. Arguments are declared
// with .none() so that None reaches the pyargs helpers and is reported like any other wrong type,
// instead of being turned down by nanobind's own overload matching.
void bind_fits_header(nb::module_& m) {
    nb::class_<FITSHeader>(m, "FITSHeader", kHeaderDoc)
        .def(
            "keys", [](const FITSHeader& h) { return keys_to_py(header::listed_keys(*h.snapshot())); },
            nb::sig("def keys(self) -> list[str]"),
            "The unique keywords as a list of str, in card order (COMMENT, HISTORY and the blank keyword once "
            "each). Raises OSError when the file is tainted by an earlier failed write.")
        .def(
            "values",
            [](const FITSHeader& h) {
                nb::list out;
                // The snapshot is taken once, before the loop, and not again for each key, so all
                // values come from the same state of the header. If one item cannot be converted,
                // the exception drops the partly filled list and the caller gets no partial
                // result.
                for (const auto& [key, item] : header::listed_items(*h.snapshot())) out.append(header::item_to_py(item));
                return out;
            },
            nb::sig("def values(self) -> list[typing.Any]"),
            "A list of header[key] for each key of keys(). Raises KeyError when a listed keyword's card has no "
            "value (no '='), OSError when the file is tainted by an earlier failed write.")
        .def(
            "items",
            [](const FITSHeader& h) {
                nb::list out;
                // Key and value come out of the same pass over one snapshot, so a pair cannot join
                // a key with a value from a later header state, as separate calls of keys() and
                // values() could.
                for (const auto& [key, item] : header::listed_items(*h.snapshot()))
                    out.append(nb::make_tuple(header::text_to_py(key), header::item_to_py(item)));
                return out;
            },
            nb::sig("def items(self) -> list[tuple[str, typing.Any]]"),
            "A list of (key, header[key]) tuples in keys() order. Raises KeyError when a listed keyword's card "
            "has no value (no '='), OSError when the file is tainted by an earlier failed write.")
        .def(
            "get",
            [](const FITSHeader& h, nb::handle key_obj, nb::handle dflt) -> nb::object {
                std::string key = pyargs::str_arg(key_obj, "key");
                // lookup_item reports an absent key through an empty result, which lets this
                // method choose the default without catching an exception. __getitem__ uses
                // get_item, which has no such empty result to test.
                auto item = header::lookup_item(*h.snapshot(), key);
                // dflt is a handle that owns no reference, so borrow adds one for the returned
                // object. The caller gets back the very object it passed, not a copy.
                if (!item) return nb::borrow(dflt);
                return header::item_to_py(*item);
            },
            nb::arg("key").none(), nb::arg("default").none() = nb::none(),
            nb::sig("def get(self, key: str, default: typing.Any = None) -> typing.Any"),
            "header[key], or `default` when the key is absent. `key` is a keyword (any case, HIERARCH allowed); "
            "COMMENT, HISTORY and \"\" give the list of their texts. Raises TypeError when `key` is not a str, "
            "OSError when the file is tainted by an earlier failed write.")
        .def(
            "comment_of",
            [](const FITSHeader& h, nb::handle key_obj) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // This check needs no cards and runs before the snapshot is taken. For a
                // commentary key the refusal therefore comes first, even on a tainted file, where
                // snapshot() would raise OSError.
                header::check_comment_of_key(key);
                return header::text_to_py(header::comment_of(*h.snapshot(), key));
            },
            nb::arg("key").none(), nb::sig("def comment_of(self, key: str) -> str"),
            "The comment of `key`'s card as a str (\"\" when it has none; the comments of a CONTINUE chain "
            "joined by blanks). Raises KeyError when the key is absent, ValueError for COMMENT, HISTORY or the "
            "blank keyword, TypeError when `key` is not a str, OSError when the file is tainted.")
        .def(
            "set_comment",
            [](const FITSHeader& h, nb::handle key_obj, nb::handle comment_obj) {
                // Both texts are converted before the record is called, so a wrong comment type
                // cannot leave a half-made change. When both arguments are wrong, the error is
                // about the key, because it is converted first.
                std::string key = pyargs::str_arg(key_obj, "key");
                std::string comment = pyargs::str_arg(comment_obj, "comment");
                h.set_comment(key, comment);
            },
            nb::arg("key").none(), nb::arg("comment").none(), nb::sig("def set_comment(self, key: str, comment: str) -> None"),
            "Replace the comment of `key`'s card (its value stays) and write the header to the file. Raises "
            "KeyError when the key is absent; ValueError for a commentary or protected key, a card without a "
            "value or a comment that cannot be written; TypeError for non-str arguments; OSError when the "
            "file is closed or tainted or the write fails.")
        .def_prop_ro("cards", [](const FITSHeader& h) { return header::texts_to_py(h.snapshot()->cards()); },
                     "A new list of str holding every card of the header in order, END included; changing the "
                     "list changes nothing. Raises OSError when the file is tainted by an earlier failed write.")
        // Diagnostic hook: the header generation (committed changes so far).
        .def_prop_ro("_generation",
                     [](const FITSHeader& h) { return h.handles().generation->load(std::memory_order_acquire); })
        .def(
            "to_dict",
            [](const FITSHeader& h, nb::handle skip_obj) {
                // Converted before the snapshot, so a wrong argument type is reported ahead of a
                // tainted file.
                const bool skip = pyargs::bool_arg(skip_obj, "skip_protected");
                // Kept in a named variable because the cards belong to the snapshot and must stay
                // alive while they are filtered and parsed below.
                hdu::SharedSnapshot snap = h.snapshot();
                // Protected cards are removed before parsing, not from the finished dict, so the
                // parser never sees them. A header with SIMPLE, BITPIX and OBJECT yields a dict
                // with OBJECT alone.
                if (skip) return dict_to_py(header::parse_header_dict(header::filter_protected_cards(snap->cards())));
                return dict_to_py(header::parse_header_dict(snap->cards()));
            },
            nb::arg("skip_protected").none() = false, nb::sig("def to_dict(self, skip_protected: bool = False) -> dict[str, typing.Any]"),
            "The header as a new dict in card order: each keyword (as on its card; a repeated keyword keeps its "
            "last card) maps to a dict {'value': value, 'comment': str (\"\" when none)}, e.g. {'OBJECT': "
            "{'value': 'M31', 'comment': 'target'}}; \"COMMENT\", \"HISTORY\" and \"\" (blank keyword) map "
            "to lists of their texts, each present only when the header has such cards. With "
            "`skip_protected` True the structural keywords this library manages (SIMPLE, BITPIX, NAXISn, "
            "...) are left out. Raises TypeError when `skip_protected` is not a bool, OSError when the file is "
            "tainted.")
        .def(
            "add_comment", [](const FITSHeader& h, nb::handle text) { add_commentary(h, "COMMENT", text); },
            nb::arg("text").none(), nb::sig("def add_comment(self, text: str) -> None"),
            "Append `text` as a COMMENT card (after the last one, else before END; long texts take several cards) and write the header to the "
            "file. Raises ValueError for a character outside printable ASCII, TypeError when `text` is not a "
            "str, OSError when the file is closed or tainted or the write fails.")
        .def(
            "add_history", [](const FITSHeader& h, nb::handle text) { add_commentary(h, "HISTORY", text); },
            nb::arg("text").none(), nb::sig("def add_history(self, text: str) -> None"),
            "Append `text` as a HISTORY card (after the last one, else before END; long texts take several cards) and write the header to the "
            "file. Raises ValueError for a character outside printable ASCII, TypeError when `text` is not a "
            "str, OSError when the file is closed or tainted or the write fails.")
        .def(
            "add_blank", [](const FITSHeader& h, nb::handle text) { add_commentary(h, "", text); }, nb::arg("text").none(),
            nb::sig("def add_blank(self, text: str) -> None"),
            "Append `text` as a blank-keyword commentary card (after the last one, else before END; long texts take several cards) and write the header to the "
            "file. Raises ValueError for a character outside printable ASCII, TypeError when `text` is not a "
            "str, OSError when the file is closed or tainted or the write fails.")
        .def(
            "update",
            [](const FITSHeader& h, nb::handle other, nb::handle copy_obj) {
                // The option is checked before anything else, so a wrong type is reported without
                // the file state or the source being looked at.
                const bool copy_commentary = pyargs::bool_arg(copy_obj, "copy_commentary");
                // Stops on a tainted file before the source is read, so the items() of a mapping
                // is not called for an update that could not be written anyway.
                common::check_not_tainted(h.handles().files.taint);
                // This step can run Python code of the source, such as its items() method, so it
                // has to be finished before apply_update. It turns the whole source into a list of
                // actions; an exception here leaves the header as it was.
                auto actions = header::collect_update_actions(other, copy_commentary);
                h.apply_update(actions);
            },
            nb::arg("other").none(), nb::kw_only(), nb::arg("copy_commentary").none() = false,
            nb::sig("def update(self, other: FITSHeader | collections.abc.Mapping[str, typing.Any], *, "
                    "copy_commentary: bool = False) -> None"),
            "Set every keyword of `other` (a FITSHeader, or a mapping of {key: value or (value, comment)}) in "
            "one header write; protected keywords of a FITSHeader are skipped, its COMMENT/HISTORY/blank cards "
            "copied only when `copy_commentary` is True. The whole source is checked before any change. Raises "
            "ValueError for a source without items(), items that are not (key, value) pairs, commentary or "
            "protected keys of a mapping, or values that cannot be written; TypeError for a non-str key; OSError "
            "when the file is closed or tainted or the write fails.")
        .def(
            "edit", [](const FITSHeader& h) { return new HeaderEdit(h); }, nb::rv_policy::take_ownership,
            nb::sig("def edit(self) -> FITSHeaderEdit"),
            "A new FITSHeaderEdit holding a copy of the cards; use it as `with header.edit() as h:` to stage "
            "changes and write them in one header write at a clean exit. Raises OSError when the file is "
            "tainted by an earlier failed write.")
        .def(
            "__getitem__",
            [](const FITSHeader& h, nb::handle key_obj) {
                // Converted before the snapshot is taken, so header[5] raises TypeError even when
                // the file is tainted.
                std::string key = pyargs::str_arg(key_obj, "key");
                return header::item_to_py(header::get_item(*h.snapshot(), key));
            },
            nb::arg("key").none(),
            nb::sig("def __getitem__(self, key: str) -> typing.Any"))
        .def(
            "__setitem__",
            [](const FITSHeader& h, nb::handle key_obj, nb::handle value) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // The order of the checks decides which error the caller sees: first the type of
                // the key, then the taint of the file, then whether the key may be set, and last
                // the value. On a tainted file even a protected key gives OSError.
                common::check_not_tainted(h.handles().files.taint);
                // Comes before the value is parsed, so a key that cannot be set is refused
                // whatever the value is, and no Python code of the value runs for it.
                header::check_settable_key(key);
                // Splits the assigned object into native parts before the record is called. For
                // header["EXPTIME"] = (30.0, "seconds"), v.value holds 30.0 and v.comment holds
                // the text "seconds".
                header::AssignedValue v = header::parse_setitem_value(value);
                h.set_item(key, v.value, v.comment);
            },
            nb::arg("key").none(), nb::arg("value").none(),
            nb::sig("def __setitem__(self, key: str, value: typing.Any) -> None"))
        .def(
            "__delitem__",
            [](const FITSHeader& h, nb::handle key_obj) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // Only the type of the key is checked at this level; any other reason to refuse
                // the deletion is raised by delete_item.
                h.delete_item(key);
            },
            nb::arg("key").none(),
            nb::sig("def __delitem__(self, key: str) -> None"))
        .def(
            "__contains__",
            [](const FITSHeader& h, nb::handle key_obj) {
                // A key that is not a str raises TypeError instead of giving False, so the
                // expression 5 in header is an error.
                std::string key = pyargs::str_arg(key_obj, "key");
                return header::contains_key(*h.snapshot(), key);
            },
            nb::arg("key").none(),
            nb::sig("def __contains__(self, key: str) -> bool"))
        .def("__len__", [](const FITSHeader& h) { return header::listed_keys(*h.snapshot()).size(); },
             nb::sig("def __len__(self) -> int"))
        .def("__iter__",
             [](const FITSHeader& h) {
                 // Iteration runs over a finished list of keys, not over the live cards. A loop
                 // body may therefore set or delete keywords: the loop still visits the keys that
                 // were there at its start, including ones deleted since, and does not visit new
                 // ones.
                 nb::list keys = keys_to_py(header::listed_keys(*h.snapshot()));
                 // PyObject_GetIter returns a new reference, which steal takes over without adding
                 // another. The iterator holds its own reference to the list, so the local
                 // variable may go out of scope here.
                 return nb::steal(PyObject_GetIter(keys.ptr()));
             },
             nb::sig("def __iter__(self) -> collections.abc.Iterator[str]"))
        .def("__repr__", [](const FITSHeader& h) { return header_repr(*h.snapshot()); })
        .def("__str__", [](const FITSHeader& h) { return header::text_to_py(header_str(h.snapshot()->cards())); },
             nb::sig("def __str__(self) -> str"));
}

// An edit goes through enter(), any number of staged changes, then exit(). Each method takes the
// edit's borrow before it touches the record: shared for reading the staged cards, exclusive for
// anything that can change them or the state of the edit.
void bind_fits_header_edit(nb::module_& m) {
    nb::class_<HeaderEdit>(m, "FITSHeaderEdit", kEditDoc)
        .def(
            "__enter__",
            [](nb::handle self) {
                // The method takes the Python handle and not a HeaderEdit reference, because it
                // has to return the same Python object at the end. The name bound by the with
                // statement is then the edit itself, and changes made through either name reach
                // the same staged cards.
                HeaderEdit& e = nb::cast<HeaderEdit&>(self);
                common::ExclusiveBorrow b(e.borrow);
                e.enter();
                return nb::borrow(self);
            },
            nb::sig("def __enter__(self) -> FITSHeaderEdit"))
        .def(
            "__exit__",
            [](HeaderEdit& e, nb::handle exc_type, nb::handle, nb::handle) {
                common::ExclusiveBorrow b(e.borrow);
                // Python passes None as the exception type when the with body ended normally, so
                // the argument is true for a clean exit, which commits, and false after an
                // exception, which discards. An error raised by the commit itself leaves __exit__
                // and reaches the code around the with statement.
                e.exit(exc_type.is_none());
                // False tells Python not to suppress an exception from the with body; the batch is
                // dropped, but the error still reaches the caller.
                return false;
            },
            nb::arg("exc_type").none(), nb::arg("_exc_value").none(), nb::arg("_exc_tb").none(),
            nb::sig("def __exit__(self, exc_type: type[BaseException] | None, _exc_value: BaseException | None, "
                    "_exc_tb: types.TracebackType | None) -> None"))
        .def(
            "__getitem__",
            [](const HeaderEdit& e, nb::handle key_obj) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // Declared outside the block so that the value outlives the borrow, which ends
                // with the block.
                header::ItemValue item;
                {
                    common::SharedBorrow b(e.borrow);
                    item = header::get_item(e.staged(), key);
                }
                // Creating Python objects can trigger a garbage collection and so run other Python
                // code, which might use this same edit. The borrow is already released here, so
                // such code does not run into it.
                return header::item_to_py(item);
            },
            nb::arg("key").none(),
            nb::sig("def __getitem__(self, key: str) -> typing.Any"))
        .def(
            "__contains__",
            [](const HeaderEdit& e, nb::handle key_obj) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // No inner block is needed here: the result is a plain bool, and nanobind converts
                // it after the lambda has returned and the borrow has ended.
                common::SharedBorrow b(e.borrow);
                return header::contains_key(e.staged(), key);
            },
            nb::arg("key").none(),
            nb::sig("def __contains__(self, key: str) -> bool"))
        .def(
            "__setitem__",
            [](HeaderEdit& e, nb::handle key_obj, nb::handle value) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // Held from the gate check through set_item, so the state that passed the check is
                // the same state that is changed.
                common::ExclusiveBorrow b(e.borrow);
                // Runs before the key and the value are looked at, so outside a with block the
                // caller learns about the missing block and not about a bad key or value.
                e.check_gate();
                header::check_settable_key(key);
                // Everything that can fail in reading the value fails here, before set_item, so a
                // value that cannot be parsed leaves the staged cards unchanged.
                header::AssignedValue v = header::parse_setitem_value(value);
                e.set_item(key, v.value, v.comment);
            },
            nb::arg("key").none(), nb::arg("value").none(),
            nb::sig("def __setitem__(self, key: str, value: typing.Any) -> None"))
        .def(
            "__delitem__",
            [](HeaderEdit& e, nb::handle key_obj) {
                std::string key = pyargs::str_arg(key_obj, "key");
                // Exclusive because removing a card changes the staged list that __getitem__,
                // __contains__ and __repr__ read under a shared borrow.
                common::ExclusiveBorrow b(e.borrow);
                e.delete_item(key);
            },
            nb::arg("key").none(),
            nb::sig("def __delitem__(self, key: str) -> None"))
        .def(
            "set_comment",
            [](HeaderEdit& e, nb::handle key_obj, nb::handle comment_obj) {
                // Both conversions come before the borrow, so a TypeError leaves the edit
                // unborrowed and its cards unchanged.
                std::string key = pyargs::str_arg(key_obj, "key");
                std::string comment = pyargs::str_arg(comment_obj, "comment");
                common::ExclusiveBorrow b(e.borrow);
                e.set_comment(key, comment);
            },
            nb::arg("key").none(), nb::arg("comment").none(), nb::sig("def set_comment(self, key: str, comment: str) -> None"),
            "Stage a new comment for `key`'s card (its value stays). Raises ValueError outside a `with` block, "
            "after the batch was committed, for a commentary or protected key or a card without a value; "
            "KeyError when the key is absent; TypeError for non-str arguments.")
        .def(
            "add_comment",
            [](HeaderEdit& e, nb::handle text) { add_commentary(e, "COMMENT", text); },
            nb::arg("text").none(), nb::sig("def add_comment(self, text: str) -> None"),
            "Stage `text` as a COMMENT card (after the last one, else before END). Raises ValueError "
            "outside a `with` block, after the batch was committed, or for a character outside printable "
            "ASCII; TypeError when `text` is not a str.")
        .def(
            "add_history",
            [](HeaderEdit& e, nb::handle text) { add_commentary(e, "HISTORY", text); },
            nb::arg("text").none(), nb::sig("def add_history(self, text: str) -> None"),
            "Stage `text` as a HISTORY card (after the last one, else before END). Raises ValueError "
            "outside a `with` block, after the batch was committed, or for a character outside printable "
            "ASCII; TypeError when `text` is not a str.")
        .def(
            "add_blank",
            [](HeaderEdit& e, nb::handle text) { add_commentary(e, "", text); },
            nb::arg("text").none(), nb::sig("def add_blank(self, text: str) -> None"),
            "Stage `text` as a blank-keyword commentary card (after the last one, else before END). Raises ValueError "
            "outside a `with` block, after the batch was committed, or for a character outside printable "
            "ASCII; TypeError when `text` is not a str.")
        .def(
            "update",
            [](HeaderEdit& e, nb::handle other, nb::handle copy_obj) {
                const bool copy_commentary = pyargs::bool_arg(copy_obj, "copy_commentary");
                common::ExclusiveBorrow b(e.borrow);
                // Checked before the source is read, so an update outside a with block fails
                // without calling the source's items().
                e.check_gate();
                // Collects the whole source before the first change, so a bad key or pair found
                // here stages nothing. A failure inside apply_update is different: actions applied
                // before it stay staged, and a caller that catches the error within the with block
                // will commit them at a clean exit.
                auto actions = header::collect_update_actions(other, copy_commentary);
                e.apply_update(actions);
            },
            nb::arg("other").none(), nb::kw_only(), nb::arg("copy_commentary").none() = false,
            nb::sig("def update(self, other: FITSHeader | collections.abc.Mapping[str, typing.Any], *, "
                    "copy_commentary: bool = False) -> None"),
            "Stage every keyword of `other` as FITSHeader.update does; the source is checked whole first, and a "
            "value that fails while staging leaves the earlier ones staged. Raises ValueError outside a `with` "
            "block, after the batch was committed, or for a bad source, key or value; TypeError for a non-str "
            "key; OSError when a FITSHeader source is tainted.")
        .def("__repr__", [](const HeaderEdit& e) {
            // One shared borrow covers both the card count and the state name, so the text
            // describes a single moment of the edit.
            common::SharedBorrow b(e.borrow);
            return "<FITSHeaderEdit: " + std::to_string(e.staged().size()) + " cards, " + e.state_name() + ">";
        });
}

}  // namespace

void bind_header(nb::module_& m) {
    bind_fits_header(m);
    bind_fits_header_edit(m);
    // Registered last: the module's published order ends with it.
    m.def(
        "is_protected_key",
        [](nb::handle key_obj) {
            std::string key = pyargs::str_arg(key_obj, "key");
            // The key is normalized first so that spelling does not matter: "naxis1" is judged as
            // NAXIS1. A keyword that is not protected gives False and no exception.
            return header::is_protected_key(header::normalize_keyword(key));
        },
        nb::arg("key").none(), nb::sig("def is_protected_key(key: str) -> bool"),
        "True when `key` (any case) names a keyword this library manages itself and refuses to set or delete "
        "through a header: the structural keywords (SIMPLE, XTENSION, BITPIX, NAXISn, PCOUNT, TFORMn, ...), "
        "CHECKSUM/DATASUM, the tile-compression keywords and END. Raises TypeError when `key` is not a str.");
}
