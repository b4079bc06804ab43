-- The main department stays: neither deleted nor marked deleted while it is
-- the main one. That exactly one department is main is checked by the server
-- before each apply of the departments commits.
CREATE EXCEPTION E_MAIN_DIVISION 'The main department cannot be deleted'
;;
