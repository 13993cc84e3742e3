// Routes of the deals' two views and the dashboard.
export const DEALS_TABLE = "/records/deals";
export const DEALS_BOARD = "/records/deals/board";
export const DASHBOARD = "/dashboard";
