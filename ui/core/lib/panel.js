// Everything a view needs, in one import.
export { html, raw, esc, setHTML, $, $$, on } from "./dom.js";
export { api } from "./api.js";
export { Panel, state } from "./registry.js";
export { toast } from "./toast.js";
export { openModal, closeModal, confirmBox, jobModal, modalHead } from "./modal.js";
export { bar, badge } from "./widgets.js";
export { fmtBytes, fmtDate, fmtRel, fmtUptime, fmtSince, pct, parseTime } from "./format.js";
export { icon } from "./icons.js";
export { dataTable } from "./table.js";
export { pageHead, errNote, figure, firstLoad, formError, busy, plural, serviceBadge, autostartText } from "./view.js";
