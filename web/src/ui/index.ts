// Shared components. Every screen builds from these and the variables of theme.css.
export { Button, IconButton } from "./Button";
export type { ButtonProps, IconButtonProps } from "./Button";
export { TextField, Select, Switch } from "./fields";
export { Spinner, EmptyState, ErrorState } from "./states";
export { Tabs } from "./Tabs";
export type { TabItem } from "./Tabs";
export { SplitPane } from "./SplitPane";
export { SecretField } from "./SecretField";
export { SecretField as MaskedSecret } from "./SecretField";
export { Highlight, Picker } from "./Picker";
export { focusTarget, guardFocus, returnFocus, returnFocusAfterClose } from "./focus";
export { fuzzyMatch, highlightParts } from "./fuzzy";
export type { FuzzyMatch } from "./fuzzy";
export type { PickerProps } from "./Picker";
export { RemoteMediaBar, useLoadFrom } from "./RemoteMedia";
// ui/sanitize.ts is imported directly, so that only the chunks that render outside
// HTML load the sanitiser.
export { dateOrder, datePattern, parseTypedDate } from "./dates";
export type { DateOrder } from "./dates";
