/*
 * Reads an SCXML text into a StateMachine whose transitions and content blocks point straight at
 * the caller's actions, guards and activities. parse runs Xerces once and keeps the elements as a
 * Node tree; ChartBuilder then walks that tree twice, first creating the states and then filling
 * in what refers to them by id. Action, guard, activity and target names are looked up in the
 * second walk, so an unknown one stops the load instead of surfacing while the chart runs. Chart
 * errors are thrown as LoadError, and the half-built machine is released with the builder.
 */
#include <chartix/action.hpp>
#include <chartix/loader.hpp>

#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax/Locator.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/sax2/Attributes.hpp>
#include <xercesc/sax2/DefaultHandler.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/util/XMLUni.hpp>

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <utility>

namespace chartix
{

namespace xc = XERCES_CPP_NAMESPACE;

LoadError::LoadError(const std::string& file, int line, const std::string& what,
                     const std::string& name)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + what + " '" + name + "'"),
      m_file(file), m_line(line), m_name(name)
{
}

namespace
{

const char* const kScxmlNamespace = "http://www.w3.org/2005/07/scxml";

// Null becomes an empty string, so callers can compare without a check. The bytes are copied out
// because the transcoder frees its buffer on return.
std::string toUtf8(const XMLCh* text)
{
    if (text == nullptr) {
        return {};
    }
    xc::TranscodeToStr utf8(text, "UTF-8");
    return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

std::string trim(const std::string& s)
{
    // For "  Beep" followed by a newline, b is 2 and e is 5, so four characters are kept. Text of
    // nothing but blanks has no b and gives an empty string.
    const auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) {
        return {};
    }
    const auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Splits at any run of whitespace. Empty or blank input gives an empty list, which callers rely
// on: a blank 'event' is an error, a blank 'initial' falls back to the first child.
std::vector<std::string> split(const std::string& s)
{
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string token;
    while (in >> token) {
        out.push_back(token);
    }
    return out;
}

// Xerces keeps process-wide state; it is set up once and left in place for the life of the
// process, so that loads on several threads never race on its initialisation.
void initialiseXerces()
{
    static std::once_flag once;
    // Threads that arrive during the first call wait here until it has finished. If it throws, the
    // flag stays unset and the next load tries again.
    std::call_once(once, [] { xc::XMLPlatformUtils::Initialize(); });
}

/// One element of the document, as read by the SAX pass.
struct Node
{
    std::string name;
    bool foreign = false; // an element of another namespace: ignored with its content
    std::map<std::string, std::string> attrs;
    // Character data directly inside this element, joined across child elements; text of a child
    // goes to the child's own node.
    std::string text;
    int line = 0;
    std::vector<std::unique_ptr<Node>> children;

    // Null means the attribute is absent, which differs from present but empty: a transition
    // without 'event' is eventless, while one with a blank 'event' is rejected. The pointer is
    // valid as long as the node's map is unchanged.
    const std::string* attr(const std::string& key) const
    {
        auto it = attrs.find(key);
        return it == attrs.end() ? nullptr : &it->second;
    }
};

// Builds the Node tree from parser callbacks. m_stack is the path from the root to the innermost
// open element: a start tag pushes, an end tag pops, and text goes to the top. Its raw pointers
// stay valid while children vectors grow, because each node is a separate heap object.
class TreeHandler : public xc::DefaultHandler
{
public:
    std::unique_ptr<Node> root;

    void setDocumentLocator(const xc::Locator* const locator) override { m_locator = locator; }

    void startElement(const XMLCh* const uri, const XMLCh* const localname,
                      const XMLCh* const /*qname*/, const xc::Attributes& attrs) override
    {
        auto node = std::make_unique<Node>();
        node->name = toUtf8(localname);
        const std::string ns = toUtf8(uri);
        // An element without a namespace counts as SCXML, so a document may omit the xmlns
        // declaration.
        node->foreign = !ns.empty() && ns != kScxmlNamespace;
        node->line = m_locator != nullptr ? static_cast<int>(m_locator->getLineNumber()) : 0;
        for (XMLSize_t i = 0; i < attrs.getLength(); ++i) {
            if (!toUtf8(attrs.getURI(i)).empty()) {
                continue; // namespaced attributes belong to extensions
            }
            node->attrs[toUtf8(attrs.getLocalName(i))] = toUtf8(attrs.getValue(i));
        }
        // Taken before the move below, which leaves `node` empty while the stack still needs the
        // address.
        Node* raw = node.get();
        if (m_stack.empty()) {
            root = std::move(node);
        } else {
            m_stack.back()->children.push_back(std::move(node));
        }
        // Foreign elements are pushed as well, so that each end tag pops its own element and their
        // content stays under the foreign node.
        m_stack.push_back(raw);
    }

    void endElement(const XMLCh* const, const XMLCh* const, const XMLCh* const) override
    {
        m_stack.pop_back();
    }

    void characters(const XMLCh* const chars, const XMLSize_t length) override
    {
        if (m_stack.empty()) {
            return;
        }
        xc::TranscodeToStr utf8(chars, length, "UTF-8");
        // Appends because the parser may deliver one run of text in several calls.
        m_stack.back()->text.append(reinterpret_cast<const char*>(utf8.str()), utf8.length());
    }

    // The base class ignores this kind of error. Throwing ends the parse at once, and parse turns
    // the exception into a LoadError with its line.
    void error(const xc::SAXParseException& e) override { throw e; }
    void fatalError(const xc::SAXParseException& e) override { throw e; }

private:
    const xc::Locator* m_locator = nullptr;
    std::vector<Node*> m_stack;
};

std::unique_ptr<Node> parse(const std::string& text, const std::string& name)
{
    initialiseXerces();
    std::unique_ptr<xc::SAX2XMLReader> reader(xc::XMLReaderFactory::createXMLReader());
    // Namespace processing supplies the URIs and local names that startElement depends on.
    reader->setFeature(xc::XMLUni::fgSAX2CoreNameSpaces, true);
    // Only well-formedness is left to Xerces; the rules of a chart are checked by ChartBuilder,
    // which can name the offending state.
    reader->setFeature(xc::XMLUni::fgSAX2CoreValidation, false);
    reader->setFeature(xc::XMLUni::fgXercesSchema, false);
    // A chart is a local, self-contained document: no external DTD or entity is fetched, and
    // entity expansion is bounded.
    reader->setFeature(xc::XMLUni::fgXercesLoadExternalDTD, false);
    reader->setFeature(xc::XMLUni::fgXercesDisableDefaultEntityResolution, true);
    // The reader keeps a plain pointer to this object, so it has to live until the parse has
    // ended.
    xc::SecurityManager security;
    security.setEntityExpansionLimit(1000);
    reader->setProperty(xc::XMLUni::fgXercesSecurityManager, &security);

    TreeHandler handler;
    reader->setContentHandler(&handler);
    reader->setErrorHandler(&handler);
    const std::u16string id(name.begin(), name.end());
    xc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(),
                                 reinterpret_cast<const XMLCh*>(id.c_str()));
    try {
        reader->parse(source);
    } catch (const xc::SAXParseException& e) {
        // The text ends in ", in document" because LoadError appends the quoted name after it.
        throw LoadError(name, static_cast<int>(e.getLineNumber()),
                        "XML error: " + toUtf8(e.getMessage()) + ", in document", name);
    } catch (const xc::XMLException& e) {
        throw LoadError(name, static_cast<int>(e.getSrcLine()),
                        "XML error: " + toUtf8(e.getMessage()) + ", in document", name);
    }
    if (!handler.root) {
        throw LoadError(name, 0, "no root element in document", name);
    }
    // The tree is a member of the handler, not a local, so it has to be moved out explicitly.
    return std::move(handler.root);
}

} // namespace

/// Turns the element tree into states, transitions and bound content.
class ChartBuilder
{
public:
    // Indexes the bindings by id and skips null entries. Guards and actions share one map, so a
    // guard may not reuse an action's id; activities have their own map and may. Listing the same
    // object twice also counts as a duplicate.
    ChartBuilder(const std::string& name, const std::list<Action*>& actions,
                 const std::list<Activity*>& activities)
        : m_name(name), m_machine(std::make_unique<StateMachine>(name))
    {
        for (Action* a : actions) {
            if (a != nullptr && !m_actions.emplace(a->getId(), a).second) {
                throw LoadError(name, 0, "action or guard bound twice", a->getId());
            }
        }
        for (Activity* a : activities) {
            if (a != nullptr && !m_activities.emplace(a->getId(), a).second) {
                throw LoadError(name, 0, "activity bound twice", a->getId());
            }
        }
    }

    // Works once per builder, since the finished machine is moved out at the end. The nodes below
    // `root` must outlive the call because m_nodes points into them.
    std::unique_ptr<StateMachine> build(const Node& root)
    {
        if (root.foreign || root.name != "scxml") {
            fail(root, "root element is not <scxml> but", "<" + root.name + ">");
        }
        // First pass: every state exists, so that targets may point forward.
        for (const auto& child : root.children) {
            createStates(*child, m_machine->getRoot());
        }
        // Reached when the root holds nothing but foreign elements or is empty. Later code takes
        // the first child of the root as its default entry, so one must exist.
        if (m_machine->getRoot()->getChildren().empty()) {
            fail(root, "document has no state", m_name);
        }
        // Second pass: transitions, initial states and executable content.
        fillInitial(root, m_machine->getRoot());
        // The root is not in m_nodes, which is why its initial states are filled separately above.
        for (const auto& [node, state] : m_nodes) {
            fillState(*node, state);
        }
        return std::move(m_machine);
    }

private:
    [[noreturn]] void fail(const Node& node, const std::string& what, const std::string& name)
    {
        throw LoadError(m_name, node.line, what, name);
    }

    static bool isStateElement(const std::string& n)
    {
        return n == "state" || n == "parallel" || n == "final";
    }

    // Creates the state for `node` and, recursively, for its child states. Other children of a
    // state are not visited here but in fillState; directly under the root they are rejected.
    void createStates(const Node& node, State* parent)
    {
        if (node.foreign) {
            return;
        }
        if (!isStateElement(node.name)) {
            static const char* const known[] = {"onentry", "onexit", "transition", "initial",
                                                "invoke"};
            for (const char* k : known) {
                if (node.name == k && parent != m_machine->getRoot()) {
                    return; // handled in the second pass
                }
            }
            fail(node, "unsupported element", "<" + node.name + ">");
        }
        // The recursion also enters the children of a <final>, so a state nested in one is caught
        // here.
        if (parent->isFinal()) {
            fail(node, "a <final> state cannot hold", "<" + node.name + ">");
        }
        std::string id;
        if (const auto* a = node.attr("id")) {
            id = trim(*a);
        }
        if (id.empty()) {
            id = "_chartix_state_" + std::to_string(node.line);
        }
        if (m_machine->findState(id) != nullptr) {
            fail(node, "duplicate state id", id);
        }
        bool hasChildStates = false;
        for (const auto& c : node.children) {
            hasChildStates = hasChildStates || (!c->foreign && isStateElement(c->name));
        }
        // The element name decides first, so a <parallel> stays Parallel even without child
        // states. A <state> is Compound only if it has a child state that is not foreign, which
        // guarantees fillInitial a first child.
        State::Kind kind = State::Kind::Atomic;
        if (node.name == "final") {
            kind = State::Kind::Final;
        } else if (node.name == "parallel") {
            kind = State::Kind::Parallel;
        } else if (hasChildStates) {
            kind = State::Kind::Compound;
        }
        // Added before its children are visited, so states are created in document order,
        // ancestors first.
        State* s = m_machine->addState(kind, id, parent, node.line);
        m_nodes.emplace_back(&node, s);
        for (const auto& c : node.children) {
            if (!c->foreign && isStateElement(c->name)) {
                createStates(*c, s);
            }
        }
    }

    State* resolve(const Node& node, const std::string& id)
    {
        State* s = m_machine->findState(id);
        if (s == nullptr) {
            fail(node, "unknown target state", id);
        }
        return s;
    }

    // Sets the default entry targets, from the 'initial' attribute, the <initial> element or else
    // the first child state. Giving both attribute and element, or two elements, is an error.
    // States that are not compound are left alone.
    void fillInitial(const Node& node, State* state)
    {
        if (!state->isCompound()) {
            return;
        }
        const Node* initialElement = nullptr;
        for (const auto& c : node.children) {
            if (!c->foreign && c->name == "initial") {
                if (initialElement != nullptr || node.attr("initial") != nullptr) {
                    fail(*c, "more than one initial state given in", state->getId());
                }
                initialElement = c.get();
            }
        }
        std::vector<std::string> ids;
        const Node* where = &node;
        if (const auto* a = node.attr("initial")) {
            ids = split(*a);
        } else if (initialElement != nullptr) {
            where = initialElement;
            const Node* t = nullptr;
            for (const auto& c : initialElement->children) {
                if (!c->foreign && c->name == "transition" && t == nullptr) {
                    t = c.get();
                } else if (!c->foreign) {
                    fail(*c, "<initial> holds exactly one <transition>, not", "<" + c->name + ">");
                }
            }
            if (t == nullptr || t->attr("target") == nullptr) {
                fail(*initialElement, "<initial> without a target transition in", state->getId());
            }
            ids = split(*t->attr("target"));
            // Only the <initial> element can carry content to run on default entry; the attribute
            // form leaves this block empty.
            state->m_initialContent = content(*t);
        }
        for (const auto& id : ids) {
            State* target = resolve(*where, id);
            // Any depth below the state is accepted, not just direct children. The state itself is
            // refused, as isDescendantOf means a proper descendant.
            if (!target->isDescendantOf(state)) {
                fail(*where, "initial state is not a descendant of its state", id);
            }
            state->m_initial.push_back(target);
        }
        // Covers a missing 'initial' as well as a blank one, so each compound state ends up with
        // at least one entry target.
        if (state->m_initial.empty()) {
            state->m_initial.push_back(state->getChildren().front());
        }
    }

    void fillState(const Node& node, State* state)
    {
        if (node.attr("initial") != nullptr && !state->isCompound()) {
            fail(node, "'initial' given on a state without child states", state->getId());
        }
        fillInitial(node, state);
        for (const auto& c : node.children) {
            // fillInitial returns early for such a state and the loop skips <initial> below, so
            // without this check the element would be dropped silently.
            if (!c->foreign && c->name == "initial" && !state->isCompound()) {
                fail(*c, "<initial> in a state without child states", state->getId());
            }
            if (c->foreign || isStateElement(c->name) || c->name == "initial") {
                continue;
            }
            if (c->name == "onentry") {
                // Each <onentry> becomes its own block instead of being merged, because a failing
                // action skips only the rest of its block.
                state->m_onentry.push_back(content(*c));
            } else if (c->name == "onexit") {
                state->m_onexit.push_back(content(*c));
            } else if (c->name == "transition") {
                if (state->isFinal()) {
                    fail(*c, "a <final> state cannot hold", "<transition>");
                }
                state->m_transitions.push_back(transition(*c, state));
            } else if (c->name == "invoke") {
                if (state->isFinal()) {
                    fail(*c, "a <final> state cannot hold", "<invoke>");
                }
                const auto* src = c->attr("src");
                if (src == nullptr || trim(*src).empty()) {
                    fail(*c, "<invoke> without the activity name in 'src' in", state->getId());
                }
                auto it = m_activities.find(trim(*src));
                if (it == m_activities.end()) {
                    fail(*c, "activity not bound", trim(*src));
                }
                state->m_activities.push_back(it->second);
            } else {
                fail(*c, "unsupported element", "<" + c->name + ">");
            }
        }
    }

    // Builds one transition with its names resolved. Without 'event' it is eventless, without
    // 'cond' unconditional, and without 'target' it leaves the configuration alone.
    Transition transition(const Node& node, State* source)
    {
        Transition t;
        t.source = source;
        t.line = node.line;
        if (const auto* e = node.attr("event")) {
            for (std::string d : split(*e)) {
                // "foo.*" and "foo." are the same descriptor as "foo".
                if (d.size() > 2 && d.compare(d.size() - 2, 2, ".*") == 0) {
                    // "done.state.*" has 12 characters and is cut to the 10 of "done.state". A
                    // lone "*" is too short for either branch and stays the wildcard.
                    d.resize(d.size() - 2);
                } else if (d.size() > 1 && d.back() == '.') {
                    d.pop_back();
                }
                t.events.push_back(d);
            }
            // An empty list would otherwise be read as an eventless transition, which is tried
            // without waiting for any event.
            if (t.events.empty()) {
                fail(node, "empty 'event' attribute on a transition of", source->getId());
            }
        }
        if (const auto* c = node.attr("cond")) {
            std::string name = trim(*c);
            // One leading "!" inverts the guard, and blanks after it are allowed: "! Ready" looks
            // up "Ready" with negate set.
            if (!name.empty() && name.front() == '!') {
                t.negate = true;
                name = trim(name.substr(1));
            }
            auto it = m_actions.find(name);
            if (it == m_actions.end()) {
                fail(node, "guard not bound", name);
            }
            // The shared map holds Action pointers, so the cast tells whether the name was bound
            // to a guard. The reverse is allowed: a <script> may name a guard, whose result is
            // then ignored.
            t.cond = dynamic_cast<Guard*>(it->second);
            if (t.cond == nullptr) {
                fail(node, "bound as an action, not as a guard", name);
            }
        }
        if (const auto* target = node.attr("target")) {
            for (const auto& id : split(*target)) {
                t.targets.push_back(resolve(node, id));
            }
        }
        if (const auto* type = node.attr("type")) {
            if (*type == "internal") {
                // Without a 'type' the flag keeps its default of false, which means external.
                t.internal = true;
            } else if (*type != "external") {
                fail(node, "unknown transition type", *type);
            }
        }
        t.content = content(node);
        return t;
    }

    // Turns the children of a transition, <onentry> or <onexit> into a block in document order.
    // Each item has either a bound action or an event name to raise; action stays null for a
    // raise, which is how the two are told apart.
    Block content(const Node& node)
    {
        Block block;
        for (const auto& c : node.children) {
            if (c->foreign) {
                continue;
            }
            Executable e;
            e.line = c->line;
            if (c->name == "script") {
                if (c->attr("src") != nullptr) {
                    fail(*c, "<script> names its action in its text, not in", "src");
                }
                // The name usually stands between line breaks and indentation, which must go
                // before the exact lookup.
                const std::string name = trim(c->text);
                if (name.empty()) {
                    fail(*c, "<script> without an action name in", node.name);
                }
                auto it = m_actions.find(name);
                if (it == m_actions.end()) {
                    fail(*c, "action not bound", name);
                }
                e.action = it->second;
            } else if (c->name == "raise") {
                const auto* ev = c->attr("event");
                if (ev == nullptr || trim(*ev).empty()) {
                    fail(*c, "<raise> without 'event' in", node.name);
                }
                e.raise = trim(*ev);
            } else {
                fail(*c, "unsupported executable content", "<" + c->name + ">");
            }
            block.push_back(std::move(e));
        }
        return block;
    }

    std::string m_name;
    // Null once build has returned.
    std::unique_ptr<StateMachine> m_machine;
    std::map<std::string, Action*> m_actions;
    std::map<std::string, Activity*> m_activities;
    // The state elements with their states, in document order; the nodes are owned by the parsed
    // tree.
    std::vector<std::pair<const Node*, State*>> m_nodes;
};

std::unique_ptr<StateMachine> loadDocumentFromString(const std::string& text,
                                                     const std::string& name,
                                                     const std::list<Action*>& actions,
                                                     const std::list<Activity*>& activities)
{
    // Declared before the builder and so destroyed after it, which keeps the node pointers in
    // m_nodes valid.
    auto root = parse(text, name);
    ChartBuilder builder(name, actions, activities);
    return builder.build(*root);
}

std::unique_ptr<StateMachine> loadDocument(const std::string& file,
                                           const std::list<Action*>& actions,
                                           const std::list<Activity*>& activities)
{
    // Binary mode passes the bytes on unchanged, so that the parser can apply the document's own
    // encoding.
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw LoadError(file, 0, "cannot open state-chart document", file);
    }
    std::ostringstream text;
    // An empty file leaves the text empty, and the parser then reports it as an XML error.
    text << in.rdbuf();
    if (in.bad()) {
        throw LoadError(file, 0, "cannot read state-chart document", file);
    }
    return loadDocumentFromString(text.str(), file, actions, activities);
}

} // namespace chartix
