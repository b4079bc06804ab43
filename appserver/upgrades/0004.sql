-- Postings sent with a request key: a posting retried after a lost reply
-- finds its first result here instead of posting again.
CREATE TABLE POSTING_REQUESTS (
    USER_ID INTEGER NOT NULL,
    REQUEST_KEY VARCHAR(64) NOT NULL,
    TRANSACTION_ID BIGINT NOT NULL,
    CREATED TIMESTAMP DEFAULT CURRENT_TIMESTAMP NOT NULL,
    CONSTRAINT PK_POSTING_REQUESTS PRIMARY KEY (USER_ID, REQUEST_KEY)
)
;;
