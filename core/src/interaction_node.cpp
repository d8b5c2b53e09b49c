/*
 * Compares nodes and actions member by member, with names and texts going through sameText and the
 * other members through their own ==. Comparing two nodes also compares their children. A member
 * added to either type must be added to its comparison too, or values that differ only there count
 * as equal.
 */
#include "corvane/core/interaction_node.hpp"

#include "names.hpp"

namespace corvane::core {

bool InteractionNode::operator==(const InteractionNode& other) const {
    return type == other.type && sameText(id, other.id) && sameText(title, other.title) &&
           sameText(text, other.text) && role == other.role && spacing == other.spacing &&
           columns == other.columns && sameText(field, other.field) &&
           sameText(actions, other.actions) && children == other.children &&
           sameText(items, other.items) && sameText(rows, other.rows) && value == other.value &&
           total == other.total && visibleWhen == other.visibleWhen;
}

bool InteractionAction::operator==(const InteractionAction& other) const {
    return type == other.type && sameText(label, other.label) && role == other.role &&
           sameText(fields, other.fields) && destination == other.destination &&
           sameText(step, other.step) && visibleWhen == other.visibleWhen &&
           enabledWhen == other.enabledWhen;
}

}  // namespace corvane::core
