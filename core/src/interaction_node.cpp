#include "corvane/core/interaction_node.hpp"

#include "names.hpp"

namespace corvane::core {

bool InteractionNode::operator==(const InteractionNode& other) const {
    return type == other.type && unicode::canonicallyEqual(id, other.id) && title == other.title &&
           text == other.text && role == other.role && spacing == other.spacing &&
           columns == other.columns && sameName(field, other.field) &&
           sameNames(actions, other.actions) && children == other.children &&
           items == other.items && rows == other.rows && value == other.value &&
           total == other.total && visibleWhen == other.visibleWhen;
}

bool InteractionAction::operator==(const InteractionAction& other) const {
    return type == other.type && label == other.label && role == other.role &&
           sameNames(fields, other.fields) && destination == other.destination &&
           sameName(step, other.step) && visibleWhen == other.visibleWhen &&
           enabledWhen == other.enabledWhen;
}

}  // namespace corvane::core
