// The web composer walks over plain trees: labels and the predicates on
// them, the capture of a composer's own send button with the reply rules,
// the search-region walk, and the walks giving up on trees they cannot
// trust (cycles, missing facts, boundaries, too many elements, no time).

#include <climits>
#include <functional>

#include <gtest/gtest.h>

#include "accessibility/WebComposerDiscovery.h"

namespace rz {
namespace {

using Send = DestinationSendPresentation;
using Capture = BasicCapturedWebAction<int>;

// Derives editable the way the discovery's facts have it: a text role makes a field editable
// unless its subrole marks it as secure. Enabled is set so that no case depends on a disabled
// element.
WebActionFacts withRole(std::string role, std::string subrole = "") {
  WebActionFacts facts;
  facts.role = std::move(role);
  facts.subrole = std::move(subrole);
  facts.editable = WebActionFacts::isTextRole(facts.role) && facts.subrole != "AXSecureTextField";
  facts.enabled = true;
  return facts;
}
WebActionFacts group(std::string identifier = "", std::string subrole = "") {
  auto facts = withRole("AXGroup", std::move(subrole));
  facts.identifier = std::move(identifier);
  return facts;
}
// The default role is a text area, so a plain field() is an editable element with no label at all.
// Tests use it for an editor that nothing but its surroundings can explain.
WebActionFacts field(std::string placeholder = "", std::string role = "AXTextArea", std::string subrole = "") {
  auto facts = withRole(std::move(role), std::move(subrole));
  facts.placeholder = std::move(placeholder);
  return facts;
}
WebActionFacts button(std::string title, std::string description = "") {
  auto facts = withRole("AXButton");
  facts.title = std::move(title);
  facts.description = std::move(description);
  return facts;
}
// The text goes into staticText and not into a label, because the thread hint is looked for there.
WebActionFacts staticText(std::string text) {
  auto facts = withRole("AXStaticText");
  facts.staticText = std::move(text);
  return facts;
}

// A tree of nodes by index. Parent links and child lists are kept apart so
// a test can make them disagree. Time is counted in facts reads.
struct Tree {
  // Missing facts stand for an element that could not be read. A missing parent is the end of the
  // chain.
  struct Node {
    std::optional<WebActionFacts> facts;
    std::optional<int> parent;
    std::vector<int> children;
  };
  std::vector<Node> nodes;
  int reads = 0;
  // The walk's clock is this number of reads. INT_MAX means a test that sets nothing does not run
  // out of time.
  int readsAllowed = INT_MAX;
  std::vector<std::pair<std::string, int>> notes;

  // Links the new node both ways and answers its index. Callers keep indices and not references,
  // since adding a node may move the whole vector. Children are listed in the order they were
  // added, which matters to walks that take the last child first.
  int add(std::optional<int> parent, std::optional<WebActionFacts> facts) {
    nodes.push_back({std::move(facts), parent, {}});
    const int index = static_cast<int>(nodes.size()) - 1;
    if (parent) nodes[*parent].children.push_back(index);
    return index;
  }
  // A page: web area > main group.
  int page() { return add(add(std::nullopt, withRole("AXWebArea")), group()); }

  // The functions hold a pointer to this tree, so it must outlive the reader and stay where it is.
  // Later changes to nodes or limits are seen by a reader already made.
  WebActionReader<int> reader() {
    return {
        .facts = [this](const int& n) -> std::optional<WebActionFacts> {
          // Counts before answering, so missing facts cost a read too. Nothing is cached, so
          // asking twice about one node costs two.
          ++reads;
          return nodes[n].facts;
        },
        .parent = [this](const int& n) { return nodes[n].parent; },
        .children = [this](const int& n) { return std::optional(nodes[n].children); },
        .isSameElement = [](const int& a, const int& b) { return a == b; },
        .hasTimeLeft = [this] { return reads < readsAllowed; },
        .noteDiscovery = [this](const std::string& reason, int depth) { notes.emplace_back(reason, depth); },
    };
  }
};

TEST(WebActionFactsTest, LabelsAreNormalisedAndComparedWhole) {
  // Tabs, line breaks and the no-break space all count as white space: runs shrink to one space
  // and the ends are trimmed, before everything is put in lower case.
  EXPECT_EQ(WebActionFacts::normalized("  Reply\tTO \n Ada\u00A0 Lovelace "), "reply to ada lovelace");
  EXPECT_EQ(WebActionFacts::normalized(" \t"), "");
  // Lower case must also work beyond ASCII, or a French label in capitals would not match its own
  // lower-case form.
  EXPECT_EQ(WebActionFacts::normalized("ÉCRIRE un Commentaire"), "écrire un commentaire");
  WebActionFacts facts = field("  Search  ");
  facts.title = "POST";
  // The order is title, description, placeholder. An empty label keeps its place as an empty
  // string.
  EXPECT_EQ(facts.labels(), (std::array<std::string, 3>{"post", "", "search"}));
  EXPECT_TRUE(facts.hasLabel("search"));
  // A label matches as a whole, so the beginning of a word is not enough.
  EXPECT_FALSE(facts.hasLabel("sea"));
}

TEST(WebActionFactsTest, Predicates) {
  struct Case {
    const char* name;
    WebActionFacts facts;
    // The order here is the order of the four values at the end of each row.
    bool search, reply, composer, message;
  };
  auto described = [](WebActionFacts facts, std::string description) {
    facts.description = std::move(description);
    return facts;
  };
  // Neighbouring rows mark the borders of a rule. Search must be a whole word at the start, so
  // "Searchable items" fails while "Search X" passes. A reply needs somebody after "reply to".
  // Composer and message labels must match entirely, apart from three dots or an ellipsis after
  // "message". All of them need an editable field, and a secure one is no search field whatever it
  // is called.
  const Case cases[] = {
      {"search followed by more words", field("Search X"), true, false, false, false},
      {"the word search alone", field("search"), true, false, false, false},
      {"one longer word beginning with search", field("Searchable items"), false, false, false, false},
      {"the address bar", described(field(), "Address and search bar"), true, false, false, false},
      {"search role", field("", "AXSearchField"), true, false, false, false},
      {"search subrole", field("", "AXTextField", "AXSearchField"), true, false, false, false},
      {"secure field labelled search", field("Search", "AXTextField", "AXSecureTextField"), false, false, false,
       false},
      {"not editable, labelled search", described(group(), "Search"), false, false, false, false},
      {"reply to someone", described(field(), " Reply   to Ada"), false, true, true, false},
      {"reply alone", field("Reply"), false, false, false, false},
      {"reply to without anyone", field("reply to"), false, false, false, false},
      {"composer label", field("Write a comment"), false, false, true, false},
      {"composer label with more", field("Write a comment here"), false, false, false, false},
      {"post text", described(field(), "Post text"), false, false, true, false},
      {"message and three dots", field("Message..."), false, false, false, true},
      {"message and an ellipsis", field("Message\u2026"), false, false, false, true},
      {"message and more words", field("Message Ada"), false, false, false, false},
      {"message beside a title label",
       [] {
         auto facts = field("Message");
         // The title label outweighs the placeholder: a field named as a title is not taken for a
         // message field.
         facts.title = "Title";
         return facts;
       }(),
       false, false, false, false},
      {"message that is not editable", described(group(), "Message"), false, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.facts.isSearch(), c.search) << c.name;
    EXPECT_EQ(c.facts.isReply(), c.reply) << c.name;
    EXPECT_EQ(c.facts.isComposer(), c.composer) << c.name;
    EXPECT_EQ(c.facts.isMessage(), c.message) << c.name;
  }
}

TEST(WebActionFactsTest, ButtonActionsThreadHintsAndSearchScopes) {
  struct ActionCase {
    const char* name;
    WebActionFacts facts;
    std::optional<Send> action;
  };
  // The label is right and the role is wrong, which shows that an action needs a button and not
  // just its name.
  auto link = button("Post");
  link.role = "AXLink";
  // Two labels that agree make one action, and two that disagree make none, because the button's
  // meaning would be a guess. Longer labels such as "Post all" do not count.
  const ActionCase actions[] = {
      {"post", button(" POST "), Send::post},
      {"reply named twice", button("Reply", "reply"), Send::reply},
      {"comment", button("", "Comment"), Send::comment},
      {"post and reply", button("Post", "Reply"), std::nullopt},
      {"a longer label", button("Post all"), std::nullopt},
      {"send is no composer action", button("Send"), std::nullopt},
      {"a link labelled post", link, std::nullopt},
  };
  for (const auto& c : actions) EXPECT_EQ(c.facts.buttonAction(), c.action) << c.name;

  EXPECT_TRUE(staticText("  Add another POST ").isThreadContinuationHint());
  EXPECT_FALSE(staticText("Add another post here").isThreadContinuationHint());
  // The hint words in a title do not count. They must be the text of a static text element.
  auto titled = group();
  titled.title = "Add another post";
  EXPECT_FALSE(titled.isThreadContinuationHint());

  struct ScopeCase {
    const char* name;
    WebActionFacts facts;
    bool scope;
  };
  auto role = [](std::string name, std::string identifier) {
    auto facts = withRole(std::move(name));
    facts.identifier = std::move(identifier);
    return facts;
  };
  // An identifier is split into words before it is compared, at capitals, after digits and at
  // punctuation. So "siteSearchBox" contains the word search, while "researchPanel" and
  // "searchable" merely contain its letters. The search landmark subrole is enough by itself, even
  // on a button, but an identifier counts only for suitable roles, and a button is not one.
  const ScopeCase scopes[] = {
      {"search landmark subrole", withRole("AXButton", "AXLandmarkSearch"), true},
      {"camel case", group("siteSearchBox"), true},
      {"digits before capitals", group("ID2Search"), true},
      {"capitals run", group("mySEARCHBox"), true},
      {"token in a form", role("AXForm", "searchbox"), true},
      {"punctuated landmark", role("AXLandmark", "nav-searchfield"), true},
      {"a word that merely holds search", group("researchPanel"), false},
      {"a word that begins with search", group("searchable"), false},
      {"a role outside the scope roles", role("AXButton", "search"), false},
      {"no identifier", group(), false},
  };
  for (const auto& c : scopes) EXPECT_EQ(c.facts.isSearchScope(), c.scope) << c.name;
}

TEST(WebComposerDiscoveryTest, CaptureFindsTheComposersOwnButton) {
  struct Built {
    int editor;
    // A case that expects no capture may leave scope and button at -1, since they are compared
    // after a successful capture only.
    int scope = -1;
    int button = -1;
  };
  struct Case {
    const char* name;
    std::function<Built(Tree&)> build;
    std::optional<std::pair<Send, Send>> captured;  // presentation, button action
    std::vector<std::pair<std::string, int>> notes;
  };
  // The usual shape: editor and send button share a region, with the button inside a group of its
  // own. The region is the editor's direct parent, so a capture here is noted at depth 1.
  auto composer = [](Tree& t, WebActionFacts editor, WebActionFacts send) {
    const int region = t.add(t.page(), group());
    const int e = t.add(region, std::move(editor));
    const int b = t.add(t.add(region, group()), std::move(send));
    return Built{e, region, b};
  };
  // This label matters for threads. With it, the hint "Add another post" turns a post into a
  // reply, and beside another label the same hint changes nothing.
  auto postText = [] {
    auto facts = field();
    facts.description = "Post text";
    return facts;
  };
  // The button decides the action; label and hint can change the presentation only. "Reply to Ada"
  // makes a reply of a comment button but leaves a post button a post. A capture needs exactly one
  // candidate button and no second editor, apart from a title field. Where either is unclear the
  // answer is none, and no reason is noted.
  const Case cases[] = {
      {"post", [&](Tree& t) { return composer(t, postText(), button("Post")); }, std::pair{Send::post, Send::post},
       {{"owned_button", 1}}},
      {"comment", [&](Tree& t) { return composer(t, field("Add a comment"), button("Comment")); },
       std::pair{Send::comment, Send::comment}, {{"owned_button", 1}}},
      {"reply to, beside a comment button",
       [&](Tree& t) { return composer(t, field("Reply to Ada"), button("Comment")); },
       std::pair{Send::reply, Send::comment}, {{"owned_button", 1}}},
      {"reply to, beside a post button", [&](Tree& t) { return composer(t, field("Reply to Ada"), button("Post")); },
       std::pair{Send::post, Send::post}, {{"owned_button", 1}}},
      {"reply button", [&](Tree& t) { return composer(t, field("Your answer"), button("Reply")); },
       std::pair{Send::reply, Send::reply}, {{"owned_button", 1}}},
      {"thread hint in the region",
       [&](Tree& t) {
         auto built = composer(t, postText(), button("Post"));
         t.add(built.scope, staticText("Add another post"));
         return built;
       },
       std::pair{Send::reply, Send::post}, {{"owned_button", 1}}},
      {"thread hint in a smaller region than the button's",
       [&](Tree& t) {
         // The hint and the editor are in the inner group at depth 1, the button is one level
         // further out. The capture's scope is therefore the outer group at depth 2, and the hint
         // still has to count.
         const int outer = t.add(t.page(), group());
         const int inner = t.add(outer, group());
         const int e = t.add(inner, postText());
         t.add(inner, staticText("add another post"));
         return Built{e, outer, t.add(outer, button("Post"))};
       },
       std::pair{Send::reply, Send::post}, {{"owned_button", 2}}},
      {"thread hint beside another label",
       [&](Tree& t) {
         auto built = composer(t, field("What is happening?"), button("Post"));
         t.add(built.scope, staticText("Add another post"));
         return built;
       },
       std::pair{Send::post, Send::post}, {{"owned_button", 1}}},
      {"a title field belongs to the composer",
       [&](Tree& t) {
         auto built = composer(t, field("Body text (optional)"), button("Post"));
         // Posts often have a title field next to the body. It must not be counted as a rival
         // editor, or such composers would not be captured at all.
         t.add(built.scope, field("Title"));
         return built;
       },
       std::pair{Send::post, Send::post}, {{"owned_button", 1}}},
      {"button two regions up",
       [&](Tree& t) {
         const int outer = t.add(t.page(), group());
         // Two plain groups lie between the editor and the outer region, so the climb passes
         // depths 1 and 2 without a button and finds it at 3.
         const int e = t.add(t.add(t.add(outer, group()), group()), field());
         return Built{e, outer, t.add(outer, button("Comment"))};
       },
       std::pair{Send::comment, Send::comment}, {{"owned_button", 3}}},
      {"two candidates", [&](Tree& t) {
         auto built = composer(t, postText(), button("Post"));
         // Both buttons are in the same region and either could be the one that sends, so neither
         // is chosen.
         t.add(built.scope, button("Reply"));
         return built;
       },
       std::nullopt, {}},
      {"a second, untitled editor",
       [&](Tree& t) {
         auto built = composer(t, postText(), button("Post"));
         // An unlabelled second editor is enough to refuse: the button could belong to that one.
         t.add(built.scope, field());
         return built;
       },
       std::nullopt, {}},
      {"a second editor one region up, before its button",
       [&](Tree& t) {
         const int outer = t.add(t.page(), group());
         const int e = t.add(t.add(outer, group()), field());
         // The smallest region holds one editor but no button. The next one adds the button and a
         // second field together, so it is unclear which of the two the button sends.
         t.add(outer, field("Name"));
         t.add(outer, button("Post"));
         return Built{e};
       },
       std::nullopt, {}},
      {"a button naming post and reply is none", [&](Tree& t) { return composer(t, field(), button("Post", "Reply")); },
       std::nullopt, {}},
      {"the region does not list the editor",
       [&](Tree& t) {
         const int region = t.add(t.page(), group());
         const int e = t.add(std::nullopt, field());
         // The editor names the region as its parent, but the region does not list it as a child.
         // The button's ownership rests on both directions agreeing.
         t.nodes[e].parent = region;
         t.add(region, button("Post"));
         return Built{e};
       },
       std::nullopt, {}},
      {"a page inside the region",
       [&](Tree& t) {
         auto built = composer(t, field(), button("Post"));
         // A web area below the region starts another page, and a region that reaches across pages
         // is not the composer's own.
         t.add(built.scope, withRole("AXWebArea"));
         return built;
       },
       std::nullopt, {}},
      {"no button before the page", [&](Tree& t) { return Built{t.add(t.add(t.page(), group()), field())}; },
       std::nullopt, {}},
  };
  for (const auto& c : cases) {
    Tree tree;
    const Built built = c.build(tree);
    const auto captured = WebComposerDiscovery::capture(built.editor, tree.reader());
    // Checked before the contents, so a case that wrongly gives or misses a capture fails here and
    // the comparison below is skipped.
    EXPECT_EQ(captured.has_value(), c.captured.has_value()) << c.name;
    if (captured && c.captured) {
      EXPECT_EQ(*captured, (Capture{built.editor, built.scope, built.button, c.captured->first, c.captured->second}))
          << c.name;
    }
    // Compared for failures too: a refused region must leave no note that would explain the result
    // wrongly.
    EXPECT_EQ(tree.notes, c.notes) << c.name;
  }
}

TEST(WebComposerDiscoveryTest, CaptureRefusesTheseEditors) {
  auto titled = field();
  titled.title = "  TITLE ";
  // Each of these is ruled out by what it is, so climbing would be wasted time. The title row also
  // shows that labels are normalised first, since "  TITLE " has spaces and capitals.
  const std::pair<const char*, std::optional<WebActionFacts>> editors[] = {
      {"secure", field("Post", "AXTextField", "AXSecureTextField")},
      {"search", field("Search posts")},
      {"title", titled},
      {"not editable", staticText("Post text")},
      {"no facts", std::nullopt},
  };
  for (const auto& [name, facts] : editors) {
    Tree tree;
    const int region = tree.add(tree.page(), group());
    const int editor = tree.add(region, facts);
    // A usable button stands right beside the editor, so the refusal cannot come from a missing
    // one.
    tree.add(region, button("Post"));
    EXPECT_FALSE(WebComposerDiscovery::capture(editor, tree.reader())) << name;
    EXPECT_EQ(tree.reads, 1) << name << ": decided by the editor's own facts";
  }
}

TEST(WebComposerDiscoveryTest, TheAncestorLimit) {
  // The editor under a chain of groups; the button beside the chain's top.
  auto build = [](Tree& tree, int groups) {
    // The first group is the scope and the loop adds groups - 1 more below it. Counted from the
    // editor, the scope is then exactly ancestor number groups.
    int top = tree.add(tree.page(), group());
    const int scope = top;
    for (int i = 1; i < groups; ++i) top = tree.add(top, group());
    const int editor = tree.add(top, field());
    const int send = tree.add(scope, button("Post"));
    return std::tuple{editor, scope, send};
  };
  {
    Tree tree;
    // The 48th ancestor is still examined, and the button found there is noted with that depth.
    auto [editor, scope, send] = build(tree, 48);
    auto captured = WebComposerDiscovery::capture(editor, tree.reader());
    ASSERT_TRUE(captured);
    EXPECT_EQ(captured->scope, scope);
    EXPECT_EQ(captured->button, send);
    EXPECT_EQ(tree.notes, (std::vector<std::pair<std::string, int>>{{"owned_button", 48}}));
  }
  {
    Tree tree;
    auto [editor, scope, send] = build(tree, 49);
    EXPECT_FALSE(WebComposerDiscovery::capture(editor, tree.reader()));
    // With 49 groups the button is one step too far. The note gives 48, the last depth reached,
    // and not the scope's own depth.
    EXPECT_EQ(tree.notes, (std::vector<std::pair<std::string, int>>{{"ancestor_limit", 48}}));
  }
}

TEST(WebComposerDiscoveryTest, WalksGiveUpOnTreesTheyCannotTrust) {
  struct Case {
    const char* name;
    std::function<int(Tree&)> build;  // answers the editor
  };
  // Most of these trees hold a button that would otherwise be captured, so the damage decides the
  // result. In all of them the walk gives up without a note.
  const Case cases[] = {
      {"a parent cycle",
       [](Tree& t) {
         const int a = t.add(std::nullopt, group());
         const int b = t.add(a, group());
         // Closes the circle between a and b. The check for empty notes tells this from a long
         // chain, which would end with a note about the ancestor limit.
         t.nodes[a].parent = b;
         return t.add(b, field());
       }},
      {"a region that lists itself",
       [](Tree& t) {
         const int region = t.add(t.page(), group());
         // The region is its own child. Going down through the lists would return to it endlessly
         // unless a node seen before ends the walk.
         t.nodes[region].children.push_back(region);
         t.add(region, button("Post"));
         return t.add(region, field());
       }},
      {"an element without facts in the region",
       [](Tree& t) {
         const int region = t.add(t.page(), group());
         // The unreadable element could be a second editor or another button, so the region cannot
         // be judged even though a good button follows.
         t.add(region, std::nullopt);
         t.add(region, button("Post"));
         return t.add(region, field());
       }},
      {"an ancestor without facts",
       [](Tree& t) {
         // The region has no button, so the walk has to climb, and the next ancestor has no facts
         // to say whether it is the page's border.
         const int region = t.add(t.add(t.page(), std::nullopt), group());
         return t.add(region, field());
       }},
      {"no parent at all", [](Tree& t) { return t.add(std::nullopt, field()); }},
      {"129 children",
       [](Tree& t) {
         const int region = t.add(t.page(), group());
         const int crowd = t.add(region, group());
         // The list of 129 is one level down, which shows that the limit holds for any list met on
         // the way and not just the region's own.
         for (int i = 0; i < 129; ++i) t.add(crowd, staticText("x"));
         t.add(region, button("Post"));
         return t.add(region, field());
       }},
      {"thousands of small groups",
       [](Tree& t) {
         const int region = t.add(t.page(), group());
         // No single list is long here: 100 rows of 40 texts. Together they make 4100 elements, so
         // what stops the walk is the total.
         for (int i = 0; i < 100; ++i) {
           const int row = t.add(region, group());
           for (int j = 0; j < 40; ++j) t.add(row, staticText("x"));
         }
         t.add(region, button("Post"));
         return t.add(region, field());
       }},
      {"out of time",
       [](Tree& t) {
         // Editor, region, two groups and button are five elements, one more than four reads can
         // cover, so time runs out before the button is known.
         t.readsAllowed = 4;
         const int region = t.add(t.page(), group());
         t.add(t.add(t.add(region, group()), group()), button("Post"));
         return t.add(region, field());
       }},
  };
  for (const auto& c : cases) {
    Tree tree;
    const int editor = c.build(tree);
    EXPECT_FALSE(WebComposerDiscovery::capture(editor, tree.reader())) << c.name;
    EXPECT_TRUE(tree.notes.empty()) << c.name;
  }
}

TEST(WebComposerDiscoveryTest, SearchRegions) {
  struct Case {
    const char* name;
    std::function<int(Tree&)> build;
    bool search;
    std::vector<std::pair<std::string, int>> notes;
  };
  // A search region counts when the editor is its single field and the whole region can be read.
  // The editor's own facts come first: a search label answers yes with no note, while a composer,
  // title or secure field answers no even inside a search landmark.
  const Case cases[] = {
      {"its own facts", [](Tree& t) { return t.add(t.page(), field("Search")); }, true, {}},
      {"alone in a search landmark",
       [](Tree& t) {
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         t.add(region, button("Go"));
         t.add(t.add(region, group()), staticText("Find anything"));
         // The editor sits in a group of its own, so the landmark is its second ancestor and the
         // note gives depth 2. Buttons and texts beside it do no harm.
         return t.add(t.add(region, group()), field());
       },
       true, {{"search_scope", 2}}},
      {"a form whose identifier names search",
       [](Tree& t) {
         const int form = t.add(t.page(), withRole("AXForm"));
         // A form has no search subrole here. The word Search inside its identifier is what makes
         // it a search region.
         t.nodes[form].facts->identifier = "siteSearchForm";
         return t.add(t.add(form, group()), field());
       },
       true, {{"search_scope", 2}}},
      {"beside another field",
       [](Tree& t) {
         const int region = t.add(t.page(), group("searchbox"));
         // With a second field the region may be a larger form that merely includes a search, so
         // it says nothing certain about this editor.
         t.add(region, field("Location"));
         return t.add(region, field());
       },
       false, {}},
      {"a region that does not list the editor",
       [](Tree& t) {
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         t.add(region, button("Go"));
         const int editor = t.add(std::nullopt, field());
         // Parent link and child list disagree as in a refused capture, but this walk leaves a
         // reason, with the depth of the region that failed to list the editor.
         t.nodes[editor].parent = region;
         return editor;
       },
       false, {{"search_editor_missing", 1}}},
      {"found, then a crowd too large",
       [](Tree& t) {
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         const int crowd = t.add(region, group());
         // Finding the editor is not enough. The rest of the region must be walked as well, and
         // the group of 129 makes that fail, so the early find is thrown away.
         for (int i = 0; i < 129; ++i) t.add(crowd, staticText("x"));
         return t.add(region, field());  // walked first: the last child is taken first
       },
       false, {}},
      {"a composer inside a search region",
       [](Tree& t) { return t.add(t.add(t.page(), group("", "AXLandmarkSearch")), field("Write a comment")); }, false,
       {}},
      {"a title inside a search region",
       [](Tree& t) { return t.add(t.add(t.page(), group("", "AXLandmarkSearch")), field("Title")); }, false, {}},
      {"a secure field in a search region",
       [](Tree& t) {
         return t.add(t.add(t.page(), group("", "AXLandmarkSearch")), field("", "AXTextField", "AXSecureTextField"));
       },
       false, {}},
      {"no search region below the page", [](Tree& t) { return t.add(t.add(t.page(), group()), field()); }, false,
       {}},
      {"the 48th ancestor is the region",
       [](Tree& t) {
         int top = t.add(t.page(), group("", "AXLandmarkSearch"));
         // Adds 47 groups below the region, which makes it the 48th ancestor of the field and the
         // last one looked at.
         for (int i = 1; i < 48; ++i) top = t.add(top, group());
         return t.add(top, field());
       },
       true, {{"search_scope", 48}}},
      {"a parent cycle below any region",
       [](Tree& t) {
         const int a = t.add(std::nullopt, group());
         const int b = t.add(a, group());
         // The two groups name each other as parent and neither is a search region, so the climb
         // has to end by noticing the cycle.
         t.nodes[a].parent = b;
         return t.add(b, field());
       },
       false, {}},
      {"a region that lists itself",
       [](Tree& t) {
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         t.nodes[region].children.push_back(region);
         return t.add(region, field());
       },
       false, {}},
      {"an element without facts in the region",
       [](Tree& t) {
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         // Like a capture, the search walk refuses a region with an unreadable part, because that
         // part could be a second field.
         t.add(region, std::nullopt);
         return t.add(region, field());
       },
       false, {}},
      {"out of time inside the region",
       [](Tree& t) {
         // The region and all below it are just four elements, but the tree counts repeated reads
         // of one element as well, so five reads can still run out before the region is finished.
         t.readsAllowed = 5;
         const int region = t.add(t.page(), group("", "AXLandmarkSearch"));
         t.add(t.add(region, group()), button("Go"));
         return t.add(region, field());
       },
       false, {}},
      {"the 49th ancestor is the region",
       [](Tree& t) {
         int top = t.add(t.page(), group("", "AXLandmarkSearch"));
         // One group more than above puts the region out of reach. This walk ends without a note,
         // whereas a capture that gets too far up notes the limit.
         for (int i = 1; i < 49; ++i) top = t.add(top, group());
         return t.add(top, field());
       },
       false, {}},
  };
  for (const auto& c : cases) {
    Tree tree;
    const int editor = c.build(tree);
    EXPECT_EQ(WebComposerDiscovery::isSearch(editor, tree.reader()), c.search) << c.name;
    // Comparing the notes separates the ways to answer no: one case names the missing editor, and
    // the others must stay silent.
    EXPECT_EQ(tree.notes, c.notes) << c.name;
  }
}

TEST(WebComposerDiscoveryTest, SameSubmissionMeaning) {
  struct Case {
    Send presentation, action, laterPresentation, laterAction;
    bool same;
  };
  // The action has to stay the same in every accepted row. The presentation has to stay as well,
  // with one exception: a reply shown for a post button may become a plain post. The exception
  // does not hold in reverse, nor for a reply shown for a comment button.
  const Case cases[] = {
      {Send::post, Send::post, Send::post, Send::post, true},
      {Send::reply, Send::post, Send::post, Send::post, true},  // the thread rule, then a plain post
      {Send::post, Send::post, Send::reply, Send::post, false},
      {Send::reply, Send::comment, Send::comment, Send::comment, false},
      {Send::reply, Send::comment, Send::reply, Send::comment, true},
      {Send::post, Send::post, Send::post, Send::reply, false},
      {Send::reply, Send::reply, Send::post, Send::post, false},
  };
  for (const auto& c : cases) {
    // Both captures use the same three element numbers, so presentation and action alone decide
    // the result.
    const Capture earlier{1, 2, 3, c.presentation, c.action};
    const Capture later{1, 2, 3, c.laterPresentation, c.laterAction};
    EXPECT_EQ(earlier.hasSameSubmissionMeaning(later), c.same)
        << rawText(c.presentation) << "/" << rawText(c.action) << " then " << rawText(c.laterPresentation) << "/"
        << rawText(c.laterAction);
  }
}

}  // namespace
}  // namespace rz
